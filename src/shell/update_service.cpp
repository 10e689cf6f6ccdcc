#include "update_service.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "contract.h"
#include "data_files.h"
#include "update_config.h"

namespace paperwick::shell {

namespace {

namespace fs = std::filesystem;

// Runs `fn` on the main thread.
void on_main(std::function<void()> fn) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The `paperwick` command that started this program: what an installation
// is recognised by and what a restart runs. The program itself when it was
// started some other way.
std::string own_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  fs::path command = (exe.parent_path() / PAPERWICK_LAUNCHER_FROM_PROGRAM).lexically_normal();
  if (access(command.c_str(), X_OK) == 0 &&
      fs::canonical(command.parent_path() / PAPERWICK_PROGRAM_FROM_LAUNCHER, ec) == exe)
    return command.string();
  return exe.string();
}

// The libraries ldd cannot find for `file`, joined by commas; empty when
// there is no ldd to ask.
std::string missing_libraries(const fs::path& file) {
  gchar* out = nullptr;
  gint status = 0;
  const gchar* argv[] = {"ldd", file.c_str(), nullptr};
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, &out, nullptr, &status, nullptr))
    return {};
  std::string text = out ? out : "";
  g_free(out);
  std::string missing;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.find("not found") != std::string::npos) {
      std::size_t b = line.find_first_not_of(" \t");
      std::size_t e = line.find(' ', b);
      missing += (missing.empty() ? "" : ", ") + line.substr(b, e - b);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return missing;
}

// Can the unpacked program start on this system? The same question
// install.sh asks, of the command and of the program it starts.
Status libraries_present(const fs::path& command) {
  std::string missing = missing_libraries(command);
  fs::path program = command.parent_path() / PAPERWICK_PROGRAM_FROM_LAUNCHER;
  std::error_code ec;
  if (fs::exists(program, ec)) {
    std::string more = missing_libraries(program);
    if (!more.empty()) missing += (missing.empty() ? "" : ", ") + more;
  }
  if (!missing.empty())
    return Failure{"The new version needs libraries this computer does not have: " + missing + "."};
  return ok_status();
}

update::UpdaterConfig configuration() {
  update::UpdaterConfig config;
  config.endpoint = update::config::kEndpoint;
  config.public_key = update::config::kPublicKey;
  config.running_version = update::config::kVersion;
  // A test build may be pointed at a loopback server; a release build never.
  if (update::config::kTestBuild) {
    config.allow_loopback_http = true;
    if (const char* endpoint = g_getenv("PAPERWICK_UPDATE_ENDPOINT"); endpoint && *endpoint)
      config.endpoint = endpoint;
  }
  return config;
}

// The update offer's handle, as the page sends it back.
std::int64_t read_rid(const Call& call) {
  return Args(call).read<std::int64_t>("rid", [](const Json& v) {
    if (!v.is_number_integer()) throw std::invalid_argument(Args::type_mismatch(v, "an integer"));
    return v.get<std::int64_t>();
  });
}

// Asks the session bus to give the program's name up or back, and waits.
bool bus_name(GDBusConnection* bus, bool release) {
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      release ? "ReleaseName" : "RequestName",
      release ? g_variant_new("(s)", kAppId) : g_variant_new("(su)", kAppId, 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

UpdateService::UpdateService(GtkApplication* app, Windows& windows, Shutdown& shutdown)
    : app_(app),
      windows_(windows),
      shutdown_(shutdown),
      running_program_(own_program()),
      updater_(std::make_shared<update::Updater>(
          configuration(), update::detect_installation(running_program_), libraries_present)) {}

UpdateService::~UpdateService() { updater_->cancel(); }

void UpdateService::after_start() { update::settle_after_start(updater_->installation()); }

const std::vector<std::string>& UpdateService::operation_names() {
  static const std::vector<std::string> names = {"updater_check", "updater_download_and_install",
                                                 "updater_close", "process_restart"};
  return names;
}

void UpdateService::add_operations(Registry& registry) {
  std::map<std::string, AsyncHandler> ops;
  ops["updater_check"] = [this](HostContext&, const Call&, Reply done) {
    // The answer goes back whole to the main thread, which alone touches the request.
    std::thread([updater = updater_, done = std::move(done)]() mutable {
      auto offer = updater->check();
      on_main([offer = std::move(offer), done = std::move(done)] {
        if (!offer) return done(Answer::fail(offer.error()));
        done(Answer::ok(offer->has_value() ? (*offer)->to_json() : Json(nullptr)));
      });
    }).detach();
  };
  ops["updater_download_and_install"] = [this](HostContext&, const Call& call, Reply done) {
    std::int64_t rid = read_rid(call);
    std::thread([updater = updater_, events = &windows_, rid, done = std::move(done)]() mutable {
      Status installed = updater->download_and_install(rid, [&](const std::string& event,
                                                                const Json& data) {
        events->emit(event::kUpdateProgress, Json{{"rid", rid}, {"event", event}, {"data", data}});
      });
      on_main([installed = std::move(installed), done = std::move(done)] {
        done(installed ? Answer::ok() : Answer::fail(installed.error()));
      });
    }).detach();
  };
  ops["updater_close"] = [this](HostContext&, const Call& call, Reply done) {
    updater_->close(read_rid(call));
    done(Answer::ok());
  };
  ops["process_restart"] = [this](HostContext&, const Call&, Reply done) {
    // The pages save what they still hold first; the note windows stay
    // marked open, so the new start brings them back.
    shutdown_.flush([this, done = std::move(done)] { restart(done); });
  };
  for (auto& [name, handler] : ops) {
    if (std::find(operation_names().begin(), operation_names().end(), name) ==
        operation_names().end())
      throw std::logic_error("update operation " + name + " is missing from operation_names()");
    registry.async(name, Access::BoardOnly, std::move(handler));
  }
}

void UpdateService::restart(const Reply& done) {
  std::string program =
      update::restart_program(updater_->installation(), running_program_).string();
  // The new process must become the running instance: the name on the
  // session bus is given up first, or its start would hand over to this one.
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
  bool released = bus_name(bus, true);
  std::fflush(stdout);
  std::fflush(stderr);
  sigset_t all;
  sigemptyset(&all);
  sigset_t old;
  pthread_sigmask(SIG_SETMASK, &all, &old);
  // The same process becomes the new program: its windows go with the old
  // one's, without their pages closing them one by one.
  char* argv[] = {program.data(), nullptr};
  execv(program.c_str(), argv);
  int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (released) bus_name(bus, false);
  std::string why = std::strerror(err);
  if (updater_->installed()) {
    if (Status back = update::roll_back(updater_->installation()); !back)
      why += "; the version before the update could not be put back either: " + back.error();
  }
  done(Answer::fail("Paperwick could not be started again (" + program + "): " + why));
}

}  // namespace paperwick::shell
