/*
 * Creates and tracks the program's GTK windows, each holding one WebKit view of a page under
 * kPageBase, keyed by label in windows_, which owns their AppWindow records. create_window builds
 * the view, loads the page and hooks the signal handlers; on_destroy erases the record when GTK
 * destroys the window, so an AppWindow pointer is good only while its window lives. Events reach
 * the pages as script calling the injected host object's deliver function, through emit (from any
 * thread, moved onto the main loop) or emit_to. The board's place is restored by place_board
 * before it is shown and saved by a 400 ms debounce (board_place_changed, then
 * save_board_place_now), optionally on post_write_'s thread.
 */
#include "windows.h"

#include <gdk/gdkx.h>

#include <utility>

#include "contract.h"
#include "engine_env.h"

namespace paperwick::shell {

namespace {

// Defines the marker through which the page knows it runs inside the program,
// and the function through which events arrive until the page takes it over.
constexpr const char* kMarkerScript =
    "if (window.top === window && !window.__PAPERWICK_HOST__) {"
    "  Object.defineProperty(window, '__PAPERWICK_HOST__', {"
    "    value: { deliver: function () {} }, writable: false, configurable: false });"
    "}";

// Compact output (indent -1), with invalid UTF-8 replaced instead of throwing, so a bad string in
// a payload still yields a script that evaluates.
std::string json_text(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Used whenever a caller passes timestamp 0. On X11 it asks the server for its current time so the
// focus request carries a real time; on other backends GDK_CURRENT_TIME is passed.
guint32 server_time(GtkWindow* window) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  if (gw && GDK_IS_X11_WINDOW(gw)) return gdk_x11_get_server_time(gw);
  return GDK_CURRENT_TIME;
}

}  // namespace

// The settings and content manager are made once here and handed to every view in create_window,
// so all windows share the same settings and the marker script.
Windows::Windows(GtkApplication* app, WebKitWebContext* context, bool automation)
    : app_(app), context_(context), automation_(automation) {
  settings_ = GPtr<WebKitSettings>(webkit_settings_new());
  // Simple pages: software drawing keeps each further window to a few megabytes.
  webkit_settings_set_hardware_acceleration_policy(settings_.get(),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Together with on_create and on_decide_policy, these stop pages from opening an inspector,
  // navigating by swipe gesture or opening windows from script.
  webkit_settings_set_enable_developer_extras(settings_.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings_.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings_.get(), FALSE);
  // A test session reads the pages' console (policy violations among it) on standard output.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings_.get(), automation_);

  content_ = GPtr<WebKitUserContentManager>(webkit_user_content_manager_new());
  // Injected at document start, so the host object exists before any page script runs. It goes
  // into top frames only, and the window.top check in the script repeats that rule.
  WebKitUserScript* script =
      webkit_user_script_new(kMarkerScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_.get(), script);
  // The content manager keeps its own reference to the script, so the local one is released here.
  webkit_user_script_unref(script);
}

// The pending save is cancelled so its timeout cannot fire on a destroyed object. Handlers that
// were connected with this object as their data are disconnected from windows that may outlive it.
Windows::~Windows() {
  if (board_save_) g_source_remove(board_save_);
  for (auto& [label, w] : windows_) {
    g_signal_handlers_disconnect_by_data(w->window, this);
  }
}

// Returns null for an unknown label. The record belongs to windows_ and stays valid until
// on_destroy erases it.
AppWindow* Windows::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// In label order, since windows_ is a std::map.
std::vector<WebKitWebView*> Windows::views() const {
  std::vector<WebKitWebView*> out;
  for (const auto& [label, w] : windows_) out.push_back(w->view);
  return out;
}

// Linear search over the open windows; returns null when no window holds the view.
AppWindow* Windows::find_by_view(WebKitWebView* view) {
  for (auto& [label, w] : windows_) {
    if (w->view == view) return w.get();
  }
  return nullptr;
}

AppWindow* Windows::create_board(bool minimised) {
  return create_board_page("index.html", minimised);
}

// An open board is raised with the given timestamp. Otherwise a new board is built
// (create_board_page shows it) and presented, with a zero timestamp replaced by the server time.
void Windows::show_board(guint32 timestamp) {
  if (AppWindow* open = find(std::string(kBoardLabel))) return raise(*open, timestamp);
  AppWindow* w = create_board_page("index.html?board=again");
  gtk_window_present_with_time(w->window, timestamp ? timestamp : server_time(w->window));
}

// When a board is already open it is returned unchanged, and page and minimised are ignored. Setup
// order matters: the hints and place_board come before gtk_widget_show_all, so the first map
// already uses the restored size and position.
AppWindow* Windows::create_board_page(const std::string& page, bool minimised) {
  if (AppWindow* existing = find(std::string(kBoardLabel))) return existing;
  AppWindow* w = create_window(std::string(kBoardLabel), page);
  gtk_window_set_title(w->window, "Paperwick");
  // Used only when no saved place exists, because place_board, called next, overrides it with the
  // saved size.
  gtk_window_set_default_size(w->window, 960, 680);
  GdkGeometry hints{};
  hints.min_width = 520;
  hints.min_height = 400;
  gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  place_board(*w);
  // Only the board gets the state, delete and key handlers; note windows never save a place.
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), this);
  // Closed within the 400 ms: written while it still stands where it was.
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_board_delete), this);
  // Asked before it is shown, so it maps straight into the minimised state.
  if (minimised) gtk_window_iconify(w->window);
  g_signal_connect(w->window, "key-press-event", G_CALLBACK(on_board_key), this);
  gtk_widget_show_all(GTK_WIDGET(w->window));
  return w;
}

// Callers check find first. A label must not already be open, because its map slot is assigned
// below.
AppWindow* Windows::create_window(const std::string& label, const std::string& page) {
  // Every view after the first is related to an open one, so that all windows
  // share one web process.
  WebKitWebView* related = nullptr;
  // The board is preferred as the related view; failing that, the first window in label order is
  // used.
  if (AppWindow* board = find(std::string(kBoardLabel))) related = board->view;
  if (!related && !windows_.empty()) related = windows_.begin()->second->view;

  GtkWidget* view_widget;
  // The related branch passes no web-context: the view takes the context from the view it is
  // related to.
  if (related) {
    // A related view takes its automation state from the view it is related to.
    view_widget =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                settings_.get(), "user-content-manager", content_.get(), nullptr));
  } else {
    // Only the first view is given context_ and the automation flag directly.
    view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings",
                                          settings_.get(), "user-content-manager", content_.get(),
                                          "is-controlled-by-automation", automation_, nullptr));
  }

  auto owned = std::make_unique<AppWindow>();
  AppWindow* w = owned.get();
  w->label = label;
  w->window = GTK_WINDOW(gtk_application_window_new(app_));
  w->view = WEBKIT_WEB_VIEW(view_widget);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(w->window), FALSE);
  gtk_container_add(GTK_CONTAINER(w->window), view_widget);
  gtk_widget_show(view_widget);
  // The record moves into the map before any handler is connected. Moving the unique_ptr keeps the
  // address, so w stays valid.
  windows_[label] = std::move(owned);

  // on_configure and on_destroy get the Windows object as their data, so they use this
  // back-pointer to tell which window fired. on_destroy clears it.
  g_object_set_data(G_OBJECT(w->window), "paperwick-window", w);
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), this);
  // This handler gets the record itself, because it only writes that window's press fields.
  g_signal_connect(view_widget, "button-press-event", G_CALLBACK(on_button_press), w);
  // These handlers get no data: the same rules apply to every window.
  g_signal_connect(view_widget, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view_widget, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view_widget, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   nullptr);
  g_signal_connect(view_widget, "context-menu", G_CALLBACK(on_context_menu), nullptr);

  // The page is joined to kPageBase, the same prefix that on_decide_policy lets through as a
  // navigation.
  std::string uri = std::string(kPageBase) + page;
  webkit_web_view_load_uri(w->view, uri.c_str());
  return w;
}

// The window is deiconified before it is shown and presented, so a minimised window comes back to
// the front. A zero timestamp falls back to the server time.
void Windows::raise(AppWindow& w, guint32 timestamp) {
  gtk_window_deiconify(w.window);
  gtk_widget_show(GTK_WIDGET(w.window));
  gtk_window_present_with_time(w.window, timestamp ? timestamp : server_time(w.window));
}

std::optional<std::string> Windows::open_note_window(const std::string& id, bool always_on_top,
                                                     const std::optional<Geo>& geo) {
  return open_note_window_at(id, always_on_top, geo, 0);
}

// An open note is raised and no window is made. Both paths return nullopt.
std::optional<std::string> Windows::open_note_window_at(const std::string& id, bool always_on_top,
                                                        const std::optional<Geo>& geo,
                                                        guint32 timestamp) {
  std::string label = note_window_label(id);
  if (AppWindow* open = find(label)) {
    raise(*open, timestamp);
    return std::nullopt;
  }
  AppWindow* w = create_window(label, note_window_page(id));
  gtk_window_set_title(w->window, "Paperwick note");
  gtk_window_set_decorated(w->window, FALSE);
  gtk_window_set_keep_above(w->window, always_on_top);
  gtk_window_set_default_size(w->window, 320, 340);
  GdkGeometry hints{};
  hints.min_width = 220;
  hints.min_height = 44;
  gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);

  // geo is in physical pixels and GTK works in logical ones, so each value is divided by the
  // scale. For example, at scale 2, w 640, h 680, x 200, y 100 gives a 320x340 window at (100,
  // 50). The max keeps a size of at least 1.
  if (geo) {
    // Sized and placed while still hidden, so it never shows at the default place first.
    int scale = scale_of(*w);
    int width = std::max<int>(1, static_cast<int>(geo->w / static_cast<unsigned>(scale)));
    int height = std::max<int>(1, static_cast<int>(geo->h / static_cast<unsigned>(scale)));
    gtk_window_set_default_size(w->window, width, height);
    gtk_window_resize(w->window, width, height);
    gtk_window_move(w->window, geo->x / scale, geo->y / scale);
  }
  gtk_widget_show(GTK_WIDGET(w->window));
  gtk_window_present_with_time(w->window, timestamp ? timestamp : server_time(w->window));
  return std::nullopt;
}

// Can be called from any thread. The window is only hidden at once and destroyed later, so the
// record can still be found until the idle callback runs.
void Windows::destroy_window(const std::string& label) {
  // A delete runs on the store's worker thread; windows live on the main one.
  if (!g_main_context_is_owner(g_main_context_default())) {
    struct Job {
      Windows* self;
      std::string label;
    };
    // The job re-enters destroy_window on the main thread, where the owner check passes. The
    // destroy notify frees the Job whether or not the callback runs.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          job->self->destroy_window(job->label);
          return G_SOURCE_REMOVE;
        },
        new Job{this, label}, [](gpointer data) { delete static_cast<Job*>(data); });
    return;
  }
  AppWindow* w = find(label);
  // An unknown or already destroyed label does nothing.
  if (!w) return;
  // The request that asks for this (a delete from the note's own page) is
  // still being answered by this window's view: hide the window now and
  // destroy it once that answer is out.
  gtk_widget_hide(GTK_WIDGET(w->window));
  // The idle source holds its own reference, so the GtkWindow object lives until the callback
  // runs. gtk_widget_destroy then triggers on_destroy, which erases the record.
  g_idle_add(
      [](gpointer data) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(data));
        g_object_unref(data);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(w->window));
}

// Creates the board when it is closed, so a session always gets a view.
WebKitWebView* Windows::automation_view() {
  if (AppWindow* board = find(std::string(kBoardLabel))) return board->view;
  return create_board()->view;
}

// Values below 1 are clamped to 1, so the divisions in open_note_window_at never divide by zero.
int Windows::scale_of(const AppWindow& w) {
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
  return scale > 0 ? scale : 1;
}

// Once the window is realized, the frame extents include the window-manager decorations; before
// that, only the position GTK knows is available. Both are scaled to physical pixels, so a frame
// at (50, 30) at scale 2 gives (100, 60).
void Windows::outer_position(const AppWindow& w, int& x, int& y) {
  int scale = scale_of(w);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (gw && gtk_widget_get_realized(GTK_WIDGET(w.window))) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gw, &frame);
    x = frame.x * scale;
    y = frame.y * scale;
    return;
  }
  gtk_window_get_position(w.window, &x, &y);
  x *= scale;
  y *= scale;
}

// Client size without the frame, scaled to physical pixels like outer_position.
void Windows::inner_size(const AppWindow& w, int& width, int& height) {
  int scale = scale_of(w);
  gtk_window_get_size(w.window, &width, &height);
  width *= scale;
  height *= scale;
}

// Only changes are sent to the page, and position and size are tracked apart. The INT_MIN and -1
// sentinels make the first call record a baseline silently. For example, a first configure at
// (100, 60) is only stored; a later move to (120, 60) then emits x 120, y 60.
void Windows::report_geometry(AppWindow& w) {
  int x = 0, y = 0, width = 0, height = 0;
  outer_position(w, x, y);
  inner_size(w, width, height);
  if (x != w.reported_x || y != w.reported_y) {
    bool first = w.reported_x == INT_MIN;
    w.reported_x = x;
    w.reported_y = y;
    if (!first) emit_to(w, event::kWindowMoved, Json{{"x", x}, {"y", y}});
  }
  if (width != w.reported_w || height != w.reported_h) {
    bool first = w.reported_w < 0;
    w.reported_w = width;
    w.reported_h = height;
    if (!first) emit_to(w, event::kWindowResized, Json{{"width", width}, {"height", height}});
  }
}

// Runs for every move and resize of every window. A board change also restarts the save debounce.
// Returning FALSE lets GTK go on with its default handling.
gboolean Windows::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self) {
  auto* w = static_cast<AppWindow*>(g_object_get_data(G_OBJECT(widget), "paperwick-window"));
  if (!w) return FALSE;
  auto* windows = static_cast<Windows*>(self);
  windows->report_geometry(*w);
  if (w->label == kBoardLabel) windows->board_place_changed();
  return FALSE;
}

gboolean Windows::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  // Only what the board comes back as: a change of focus says nothing, and
  // must not write the file at the moment a note takes the keyboard.
  constexpr auto kKept = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                         GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN;
  // Only changes in the kept bits count, so a focus change alone never schedules a write.
  if (event->changed_mask & kKept) static_cast<Windows*>(self)->board_place_changed();
  return FALSE;
}

// When no save is pending, the saved place already matches the board. Returning FALSE lets the
// close go ahead.
gboolean Windows::on_board_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* windows = static_cast<Windows*>(self);
  if (windows->board_save_) windows->save_board_place_now();
  return FALSE;
}

// With no saved place, the board opens where GTK and the window manager put it. board_place_ keeps
// the place as read, not as fitted, so a later save compares against what the file holds.
void Windows::place_board(AppWindow& w) {
  std::optional<BoardPlace> place = load_board_place();
  if (!place) return;
  // Today's screens, the primary one first: a place on a monitor that is
  // gone comes back on it.
  std::vector<Area> areas;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* primary = display ? gdk_display_get_primary_monitor(display) : nullptr;
  // With no display, an empty list of areas goes to fit_board_place.
  const int n = display ? gdk_display_get_n_monitors(display) : 0;
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    Area area{work.x, work.y, work.width, work.height};
    if (monitor == primary) {
      areas.insert(areas.begin(), area);
    } else {
      areas.push_back(area);
    }
  }
  // 520x400 matches the board's minimum-size hints.
  BoardPlace fitted = fit_board_place(*place, areas, 520, 400);
  gtk_window_set_default_size(w.window, fitted.w, fitted.h);
  gtk_window_move(w.window, fitted.x, fitted.y);
  // The default size is set before maximising, so unmaximising returns to the saved size.
  if (fitted.maximized) gtk_window_maximize(w.window);
  board_place_ = *place;
}

// Each call restarts a 400 ms timer, so a drag that produces many configure events writes once,
// 400 ms after the last one.
void Windows::board_place_changed() {
  if (board_save_) g_source_remove(board_save_);
  board_save_ = g_timeout_add(
      400,
      [](gpointer self) -> gboolean {
        auto* windows = static_cast<Windows*>(self);
        // Cleared before the save runs, so save_board_place_now does not try to remove the source
        // that is running now.
        windows->board_save_ = 0;
        windows->save_board_place_now();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Also called directly from on_board_delete, so it cancels any pending timer itself. Nothing is
// written when the board is gone, unrealized, minimised, withdrawn, of non-positive size or
// unchanged.
void Windows::save_board_place_now() {
  if (board_save_) g_source_remove(board_save_);
  board_save_ = 0;
  AppWindow* board = find(std::string(kBoardLabel));
  if (!board || !gtk_widget_get_realized(GTK_WIDGET(board->window))) return;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(board->window));
  const GdkWindowState state = gdk_window_get_state(gw);
  // Minimised or hidden: where it stands says nothing.
  if (state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) return;
  // Starts from the last known place, so a maximised board keeps the restore geometry it had
  // before. With no earlier place, the current geometry is taken even while maximised.
  BoardPlace place = board_place_.value_or(BoardPlace{});
  place.maximized = (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
  // A maximised board keeps the place it comes back to.
  if (!place.maximized || !board_place_) {
    // Logical units, unlike outer_position; place_board passes them back to gtk_window_move and
    // the default size as they are.
    gtk_window_get_position(board->window, &place.x, &place.y);
    gtk_window_get_size(board->window, &place.w, &place.h);
  }
  if (place.w <= 0 || place.h <= 0 || place == board_place_) return;
  board_place_ = place;
  // Not written: the board opens where the system puts it next time.
  if (post_write_) {
    // The place is captured by value, so the worker has its own copy; the result of the save is
    // ignored.
    post_write_([place] { (void)save_board_place(place); });
  } else {
    (void)save_board_place(place);
  }
}

// Only single presses are recorded, not the double and triple press events. Returning FALSE lets
// the page still receive the click.
gboolean Windows::on_button_press(GtkWidget*, GdkEventButton* event, gpointer window) {
  auto* w = static_cast<AppWindow*>(window);
  if (event->type == GDK_BUTTON_PRESS) {
    w->press_button = event->button;
    w->press_time = event->time;
    w->press_root_x = static_cast<int>(event->x_root);
    w->press_root_y = static_cast<int>(event->y_root);
  }
  return FALSE;
}

gboolean Windows::on_board_key(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* windows = static_cast<Windows*>(self);
  // Ctrl must be held alone: Shift, Alt or Super held as well makes the key fall through. Both n
  // and N are accepted, so Caps Lock does not matter.
  constexpr guint kMods = GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK;
  bool ctrl_n = (event->state & kMods) == GDK_CONTROL_MASK &&
                (event->keyval == GDK_KEY_n || event->keyval == GDK_KEY_N);
  if (!ctrl_n || !windows->new_note_key_) return FALSE;
  windows->new_note_key_(event->time);
  // The key is consumed, so the page never sees this Ctrl+N. Without a callback it goes to the
  // page as usual.
  return TRUE;
}

// The back-pointer is cleared first, so a late event on the dying widget finds nothing. The erase
// frees the AppWindow, which leaves any pointer to it dangling.
void Windows::on_destroy(GtkWidget* widget, gpointer self) {
  auto* windows = static_cast<Windows*>(self);
  auto* w = static_cast<AppWindow*>(g_object_get_data(G_OBJECT(widget), "paperwick-window"));
  if (!w) return;
  g_object_set_data(G_OBJECT(widget), "paperwick-window", nullptr);
  windows->key_hold_.forget(w->label);
  windows->windows_.erase(w->label);
}

gboolean Windows::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
  // Response decisions and other types return FALSE and get WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // The windows show the program's own page only; nothing else is loaded into them.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      g_str_has_prefix(uri, kPageBase)) {
    return FALSE;
  }
  // Only links the user clicked are handed to open_uri, and only http, https and mailto ones.
  // Every other navigation is dropped silently, and the view stays on its page.
  if (uri && webkit_navigation_action_is_user_gesture(action) &&
      (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://") ||
       g_str_has_prefix(uri, "mailto:"))) {
    open_uri(nullptr, uri, nullptr);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean Windows::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
  // Editing entries stay; page navigation has no place in a note.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* it = items; it; it = it->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(it->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
        webkit_context_menu_remove(menu, item);
        break;
      default:
        break;
    }
  }
  g_list_free(items);
  // Drop separators left at either end.
  while (GList* first = webkit_context_menu_get_items(menu)) {
    auto* item = static_cast<WebKitContextMenuItem*>(first->data);
    if (!webkit_context_menu_item_is_separator(item)) break;
    webkit_context_menu_remove(menu, item);
  }
  while (GList* last = g_list_last(webkit_context_menu_get_items(menu))) {
    auto* item = static_cast<WebKitContextMenuItem*>(last->data);
    if (!webkit_context_menu_item_is_separator(item)) break;
    webkit_context_menu_remove(menu, item);
  }
  // Nothing left: no menu at all.
  return webkit_context_menu_get_n_items(menu) == 0;
}

// Returning null means WebKit makes no new view for a request to open a window.
GtkWidget* Windows::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Only a crash reloads the page; other termination reasons leave the view as it is.
void Windows::on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer) {
  // A crashed page comes back; the notes are on disk.
  if (reason == WEBKIT_WEB_PROCESS_CRASHED) webkit_web_view_reload(view);
}

// The event name is encoded as a JSON string, so it lands as a quoted literal. For example, event
// moved with payload {"x":5} gives deliver("moved",{"x":5}). Without a callback, the result and
// any script error are discarded.
void Windows::emit_to(AppWindow& w, const std::string& event, const Json& payload) {
  std::string script = "window.__PAPERWICK_HOST__&&window.__PAPERWICK_HOST__.deliver(" +
                       json_text(Json(event)) + "," + json_text(payload) + ");";
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Main thread only; emit arranges that.
void Windows::deliver_everywhere(const std::string& script) {
  for (auto& [label, w] : windows_) {
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

// The script is built on the calling thread. On the main thread it is delivered at once. From
// elsewhere it is queued and delivered later, and the destroy notify frees the Job.
void Windows::emit(const std::string& event, const Json& payload) {
  std::string script = "window.__PAPERWICK_HOST__&&window.__PAPERWICK_HOST__.deliver(" +
                       json_text(Json(event)) + "," + json_text(payload) + ");";
  if (g_main_context_is_owner(g_main_context_default())) {
    deliver_everywhere(script);
    return;
  }
  struct Job {
    Windows* self;
    std::string script;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        job->self->deliver_everywhere(job->script);
        return G_SOURCE_REMOVE;
      },
      new Job{this, std::move(script)}, [](gpointer data) { delete static_cast<Job*>(data); });
}

}  // namespace paperwick::shell
