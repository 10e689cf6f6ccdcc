#include "app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "autostart.h"
#include "bridge.h"
#include "capture_setting.h"
#include "cards.h"
#include "child_processes.h"
#include "dialogs.h"
#include "dispatcher.h"
#include "engine_env.h"
#include "gobject_ptr.h"
#include "handover.h"
#include "hotkey.h"
#include "listener.h"
#include "path_grants.h"
#include "pending_open.h"
#include "quick_capture.h"
#include "sandbox.h"
#include "secrets.h"
#include "shell_ops.h"
#include "shutdown.h"
#include "store.h"
#include "store_queue.h"
#include "update_service.h"
#include "web_policy.h"
#include "windows.h"

namespace paperwick {

using shell::GPtr;

namespace {

// The process's own command line, exactly as it was given.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) args.push_back(current);
  if (args.empty()) args.emplace_back("paperwick");
  return args;
}

struct Program {
  std::vector<std::string> argv;
  bool automation = false;
  LaunchFlags flags;
  GtkApplication* app = nullptr;

  // Managed state, for the life of the process.
  PendingOpen pending;
  Store store;
  // The board's card list, its cache file in the program's cache folder,
  // and its first reading, done while the engine starts.
  std::unique_ptr<CardList> cards;
  std::unique_ptr<CardListReadAhead> cards_read_ahead;
  PathGrants grants;

  // Asked as the program starts; needed before the first page loads.
  shell::SandboxProbe sandbox_probe;
  GPtr<WebKitWebContext> context;
  std::unique_ptr<shell::Windows> windows;
  std::unique_ptr<shell::Bridge> bridge;
  std::unique_ptr<shell::GlobalHotkey> hotkey;
  std::unique_ptr<shell::Shutdown> shutdown;
  std::unique_ptr<shell::UpdateService> updates;
  // After the windows, so it lets go of them first.
  std::unique_ptr<account::Listeners> listeners;
  account::SecretServiceStore secrets;
  HostContext host;
  // The program's commands and the window operations.
  Registry commands = command_table();
  bool set_up = false;

  // Calls that wait on the Secret Service, one after another.
  std::unique_ptr<StoreQueue> service_calls;

  // The bridge and the service calls go first: their threads finish the
  // commands they were given while everything those use is still there.
  ~Program() {
    bridge.reset();
    service_calls.reset();
  }

  void build_shell();
  void dispatch(const Call& call, Reply reply);
  bool start();
  void set_up_step();
  void quick_capture(guint32 timestamp, const std::string& activation_token = {});
  void raise_board();
};

void Program::raise_board() {
  if (shell::AppWindow* board = windows->find(std::string(kBoardLabel)))
    shell::Windows::raise(*board);
}

void Program::quick_capture(guint32 timestamp, const std::string& activation_token) {
  // The desktop's token for this press lets the new window take the focus.
  if (!activation_token.empty()) shell::use_activation_token(activation_token);
  Json note = make_quick_capture_note_now();
  std::string id = note["id"].get<std::string>();
  // The keys typed from now on are kept for the new window until its editor
  // takes them. The window is shown before the note is written to disk so
  // that it appears at once. The note is written on the store worker, behind
  // the saves already waiting there (a save of a big store takes a while, and
  // the main thread does not wait for it); the page asks for the note only
  // after the window is shown, so its question comes after the write.
  const std::string label = note_window_label(id);
  windows->key_hold().start(label, timestamp);
  if (windows->open_note_window_at(id, false, std::nullopt, timestamp))
    windows->key_hold().forget(label);
  bridge->post_store_job([this, note = std::move(note), label] {
    Status saved = store.upsert_note(note, std::nullopt, *windows);
    if (saved) return;
    struct Failed {
      Program* program;
      std::string label;
      std::string error;
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* failed = static_cast<Failed*>(data);
          // No window for a note that is not stored: it would only say it was deleted.
          failed->program->windows->key_hold().forget(failed->label);
          failed->program->windows->destroy_window(failed->label);
          shell::show_message(nullptr, "Paperwick", quick_capture_failure_text(failed->error),
                              shell::MessageKind::Error, false, "", [](bool) {});
          return G_SOURCE_REMOVE;
        },
        new Failed{this, label, saved.error()},
        [](gpointer data) { delete static_cast<Failed*>(data); });
  });
}

// A command that waits on the Secret Service runs on a thread of its own and
// is answered on the main thread, which alone touches the request: while the
// service is slow or hung, the windows and every other command go on.
void Program::dispatch(const Call& call, Reply reply) {
  const Command* command = commands.find(call.command);
  if (command == nullptr || !command->waits_on_service) {
    commands.dispatch(host, call, std::move(reply));
    return;
  }
  service_calls->post(std::function<void()>([this, call, reply = std::move(reply)] {
    commands.dispatch(host, call, [reply](Answer answer) {
      struct Done {
        Reply reply;
        Answer answer;
      };
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* done = static_cast<Done*>(data);
            done->reply(std::move(done->answer));
            return G_SOURCE_REMOVE;
          },
          new Done{reply, std::move(answer)},
          [](gpointer data) { delete static_cast<Done*>(data); });
    });
  }));
}

void Program::build_shell() {
  std::string data = std::string(g_get_user_data_dir()) + "/" + kAppId + "/webview";
  std::string cache = std::string(g_get_user_cache_dir()) + "/" + kAppId + "/webview";
  GPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  // Notes are small pages: let the web process give memory back (collect
  // garbage, drop caches) early instead of growing towards a browser's budget.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, 200);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.25);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.4);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 5);
  context = GPtr<WebKitWebContext>(WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(),
                   "memory-pressure-settings", pressure, nullptr)));
  webkit_memory_pressure_settings_free(pressure);
  shell::end_engine_setup();
  // Started only now: the line above changes the environment, which no other
  // thread may read meanwhile.
  cards = std::make_unique<CardList>(std::filesystem::path(g_get_user_cache_dir()) / kAppId /
                                     "thumbnails-v1");
  cards_read_ahead = std::make_unique<CardListReadAhead>(*cards, store);
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  shell::enable_web_sandbox(context.get(), sandbox_probe);

  if (GdkPixbuf* icon =
          gdk_pixbuf_new_from_resource("/com/paperwick/app/ui/paperwick-icon.png", nullptr)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  windows = std::make_unique<shell::Windows>(app, context.get(), automation);
  bridge = std::make_unique<shell::Bridge>(
      *windows, [this](const Call& call, Reply reply) { dispatch(call, std::move(reply)); },
      [this](std::string_view name) {
        const Command* command = commands.find(name);
        return command != nullptr && command->store_worker;
      },
      grants);
  bridge->install(context.get());
  // Behind the note saves, on their worker; the bridge ends after the windows
  // have closed, so a write asked for on the way out is still done.
  windows->write_files_on([this](std::function<void()> job) {
    if (bridge) {
      bridge->post_store_job(std::move(job));
    } else {
      job();
    }
  });
  if (automation) {
    webkit_web_context_set_automation_allowed(context.get(), TRUE);
    g_signal_connect(
        context.get(), "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, "Paperwick");
          webkit_application_info_set_version(info, PAPERWICK_VERSION_MAJOR,
                                              PAPERWICK_VERSION_MINOR, PAPERWICK_VERSION_PATCH);
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) -> WebKitWebView* {
                             return static_cast<Program*>(p)->windows->automation_view();
                           }),
                           self);
        }),
        this);
  }
  // The board's page starts loading (and with it the web process) before
  // anything it does not need is set up; nothing it asks is answered before
  // the event loop runs, when everything below is in place.
  windows->create_board(flags.autostart);

  host.store = &store;
  host.cards = cards.get();
  host.events = windows.get();
  host.windows = windows.get();
  host.pending = &pending;
  host.note_windows = windows.get();
  listeners = std::make_unique<account::Listeners>(*windows);
  host.listeners = listeners.get();
  host.secrets = &secrets;
  host.grants = &grants;
  shell::add_window_operations(commands);
  shell::add_quick_capture_operations(
      commands, [this] { return hotkey ? hotkey->reach() : shell::GlobalHotkey::Reach::Pending; });
  // Only jobs are posted to it, never calls, so it joins no saves.
  service_calls = std::make_unique<StoreQueue>([](const Call&, Reply) {});
  shutdown = std::make_unique<shell::Shutdown>(app, *windows);
  updates = std::make_unique<shell::UpdateService>(app, *windows, *shutdown);
  updates->add_operations(commands);
  windows->on_new_note_key([this](guint32 time) { quick_capture(time); });
}

void Program::set_up_step() {
  hotkey = std::make_unique<shell::GlobalHotkey>([this](const shell::GlobalHotkey::Press& press) {
    quick_capture(press.time, press.activation_token);
  });
  hotkey->register_shortcut([](std::optional<std::string> refused) {
    if (!refused) return;
    std::fprintf(stderr, "quick capture shortcut not registered: %s\n", refused->c_str());
    std::fflush(stderr);
  });
  handleOpenPaths(
      pending, *windows, [this] { raise_board(); }, launch_candidates(argv), &grants);
}

// The first start's own work: the board, the shortcut, the files named, the
// update check. False when it was done already.
bool Program::start() {
  if (set_up) return false;
  set_up = true;
  windows->create_board(flags.autostart);
  set_up_step();
  updates->after_start();
  return true;
}

gint on_command_line(GApplication*, GApplicationCommandLine* line, gpointer self) {
  auto* program = static_cast<Program*>(self);
  if (!g_application_command_line_get_is_remote(line)) {
    if (program->start() && program->flags.new_note) program->quick_capture(0);
    return 0;
  }
  // A second start: its paths join the queue. One without paths is the user
  // asking for the program: the board comes to the front, made again when it
  // was closed while notes stayed open.
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const bool new_note = launch_flags(args).new_note;
  if (new_note) program->quick_capture(0);
  const gchar* cwd = g_application_command_line_get_cwd(line);
  std::vector<std::string> candidates = second_start_candidates(args, cwd ? cwd : "");
  if (candidates.empty()) {
    // A plain later start brings the board back; "New note" only makes the note.
    if (!new_note) program->windows->show_board(0);
    return 0;
  }
  handleOpenPaths(
      program->pending, *program->windows, [program] { program->raise_board(); }, candidates,
      &program->grants);
  return 0;
}

// True when the program already runs in this session (its name is owned on
// the session bus).
bool instance_running() {
  GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus.get()) return false;
  std::unique_ptr<GVariant, decltype(&g_variant_unref)> reply(
      g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameHasOwner",
                                  g_variant_new("(s)", kAppId), G_VARIANT_TYPE("(b)"),
                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr),
      g_variant_unref);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

}  // namespace

void run() {
  std::vector<std::string> arguments = own_arguments();
  // Started by the session bus for the desktop (the entry is DBusActivatable):
  // what to do comes over D-Bus (Activate, Open, the "new-note" action).
  // GApplication reads the option itself.
  const bool bus_service = arguments.size() == 2 && arguments[1] == "--gapplication-service";
  switch (CommandLine line = bus_service ? CommandLine{} : read_command_line(arguments);
          line.action) {
    case CommandLine::Action::Help:
      std::fputs(help_text("paperwick").c_str(), stdout);
      std::exit(0);
    case CommandLine::Action::Version:
      std::printf("Paperwick %s\n", PAPERWICK_VERSION);
      std::exit(0);
    case CommandLine::Action::Refuse:
      std::fprintf(stderr, "%s\n", line.problem.c_str());
      std::exit(2);
    case CommandLine::Action::Run:
      break;
  }
  // "New note" for the program already running: one call, nothing else set up.
  if (shell::asks_only_new_note(arguments) && shell::hand_new_note_to_running_instance())
    std::exit(0);

  // Windows are placed and the X11 key grab is made through X11; under
  // Wayland the program runs through XWayland.
  gdk_set_allowed_backends("x11");
  shell::set_engine_environment();
  auto program = std::make_unique<Program>();
  program->sandbox_probe = shell::start_sandbox_probe();
  program->argv = std::move(arguments);
  // Only a WebDriver test session may be driven; in any other start the
  // engine opens no inspector server either.
  program->automation = automation_session(program->argv, parent_executable());
  if (!program->automation) {
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  program->flags = launch_flags(program->argv);
  program->host.program_path = own_program_path(program->argv[0]);
  g_set_prgname("paperwick");
  g_set_application_name("Paperwick");

  GPtr<GtkApplication> app(gtk_application_new(
      kAppId, static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                             G_APPLICATION_HANDLES_OPEN)));
  program->app = app.get();
  // The session manager then tells the program before the session ends
  // ("query-end"), so that the pages can save first.
  g_object_set(app.get(), "register-session", TRUE, nullptr);
  g_signal_connect(app.get(), "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<Program*>(self)->build_shell();
                   }),
                   program.get());
  g_signal_connect(app.get(), "command-line", G_CALLBACK(on_command_line), program.get());
  // The desktop's own calls (the menu entry, a file opened in the file
  // manager): the program starts if the bus just started it, and otherwise
  // behaves as for a later start from the command line.
  g_signal_connect(app.get(), "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     auto* program = static_cast<Program*>(self);
                     if (!program->start()) program->windows->show_board(0);
                   }),
                   program.get());
  g_signal_connect(app.get(), "open",
                   G_CALLBACK(+[](GApplication*, GFile** files, gint count, gchar*, gpointer self) {
                     auto* program = static_cast<Program*>(self);
                     program->start();
                     std::vector<std::string> paths;
                     for (gint i = 0; i < count; ++i) {
                       // Only local files: a remote URI has no path to read.
                       if (gchar* path = g_file_get_path(files[i])) {
                         paths.emplace_back(path);
                         g_free(path);
                       }
                     }
                     handleOpenPaths(
                         program->pending, *program->windows, [program] { program->raise_board(); },
                         paths, &program->grants);
                   }),
                   program.get());
  // "New note" handed over by a later start (or the desktop) over D-Bus.
  GPtr<GSimpleAction> new_note(g_simple_action_new(shell::kNewNoteAction, nullptr));
  g_signal_connect(new_note.get(), "activate",
                   G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                     auto* program = static_cast<Program*>(self);
                     program->start();
                     program->quick_capture(0);
                   }),
                   program.get());
  g_action_map_add_action(G_ACTION_MAP(app.get()), G_ACTION(new_note.get()));

  // Without a display only a later start, which hands its files to the
  // running program and needs no window, can go on.
  if (!gtk_init_check(nullptr, nullptr) && !instance_running()) {
    const char* display = std::getenv("DISPLAY");
    bool named = display != nullptr && *display != '\0';
    std::fprintf(stderr, "error while building Paperwick: cannot open the display %s\n",
                 named ? display : "(DISPLAY is not set)");
    std::exit(1);
  }

  std::vector<char*> argv;
  for (std::string& a : program->argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status =
      g_application_run(G_APPLICATION(app.get()), static_cast<int>(argv.size() - 1), argv.data());
  program.reset();
  end_child_processes(std::chrono::seconds(2));
  if (status != 0) {
    std::fprintf(stderr,
                 "error while building Paperwick: the application did not start (status %d)\n",
                 status);
    std::exit(status);
  }
}

}  // namespace paperwick
