// The program's windows: the board ("main") and one window per open note
// ("note-<id>"), each a GTK window holding a web view of the same page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board_place.h"
#include "geo.h"
#include "gobject_ptr.h"
#include "interfaces.h"
#include "key_hold.h"

namespace paperwick::shell {

inline constexpr const char* kScheme = "paperwick";
inline constexpr const char* kPageBase = "paperwick://app/";

struct AppWindow {
  std::string label;
  GtkWindow* window = nullptr;    // owned by GTK as a toplevel
  WebKitWebView* view = nullptr;  // child of `window`
  // The last mouse press on the page, which a title-bar drag continues.
  guint press_button = 0;
  guint32 press_time = 0;
  int press_root_x = 0;
  int press_root_y = 0;
  // Geometry last reported to the page, physical pixels.
  int reported_x = INT_MIN, reported_y = INT_MIN, reported_w = -1, reported_h = -1;
};

class Windows final : public EventSink, public WindowRegistry, public NoteWindows {
 public:
  Windows(GtkApplication* app, WebKitWebContext* context, bool automation);
  ~Windows() override;
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  // Creates the board window, shown (or minimised); returns the existing one when it is open.
  AppWindow* create_board(bool minimised = false);
  // The board in front: made again when it was closed, raised when it is
  // open. A board made again does not reopen the notes of the last run.
  void show_board(guint32 timestamp);
  AppWindow* find(const std::string& label);
  AppWindow* find_by_view(WebKitWebView* view);
  // Un-minimises, shows and focuses.
  static void raise(AppWindow& w, guint32 timestamp = 0);

  // Every window's page, from any thread.
  void emit(const std::string& event, const Json& payload) override;
  // One window's page; main thread only.
  void emit_to(AppWindow& w, const std::string& event, const Json& payload);
  void destroy_window(const std::string& label) override;
  std::optional<std::string> open_note_window(const std::string& id, bool always_on_top,
                                              const std::optional<Geo>& geo) override;
  // As above, giving `timestamp` (an input event's time) to the focus request.
  std::optional<std::string> open_note_window_at(const std::string& id, bool always_on_top,
                                                 const std::optional<Geo>& geo, guint32 timestamp);

  // The web views of every open window.
  std::vector<WebKitWebView*> views() const;

  // Keys held for note windows that are still getting ready.
  KeyHold& key_hold() { return key_hold_; }
  // Called with the event time when the board window gets Ctrl+N: a new note
  // made by the host, like the quick-capture shortcut, so that the keys
  // typed straight after it are held for the new window too.
  void on_new_note_key(std::function<void(guint32)> fn) { new_note_key_ = std::move(fn); }
  // Where the board's place is written: a worker thread, so that the flush
  // to disk never holds up the windows' input. Without one it is written here.
  void write_files_on(std::function<void(std::function<void()>)> post) {
    post_write_ = std::move(post);
  }

  // The view an automation session asks for first: the board's.
  WebKitWebView* automation_view();

  // Physical-pixel geometry of a window.
  static int scale_of(const AppWindow& w);
  static void outer_position(const AppWindow& w, int& x, int& y);
  static void inner_size(const AppWindow& w, int& width, int& height);

 private:
  AppWindow* create_window(const std::string& label, const std::string& page);
  AppWindow* create_board_page(const std::string& page, bool minimised = false);
  void deliver_everywhere(const std::string& script);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer window);
  static gboolean on_board_key(GtkWidget*, GdkEventKey*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer);
  void report_geometry(AppWindow& w);
  // The board comes back where it stood: placed before it is shown, and its
  // place written 400 ms after it last moved, was resized or (un)maximised.
  void place_board(AppWindow& w);
  void board_place_changed();
  void save_board_place_now();
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_board_delete(GtkWidget*, GdkEvent*, gpointer self);

  GtkApplication* app_;
  WebKitWebContext* context_;
  bool automation_;
  GPtr<WebKitSettings> settings_;
  GPtr<WebKitUserContentManager> content_;
  std::map<std::string, std::unique_ptr<AppWindow>> windows_;
  KeyHold key_hold_;
  std::function<void(guint32)> new_note_key_;
  std::function<void(std::function<void()>)> post_write_;
  guint board_save_ = 0;                   // the pending write of board.json
  std::optional<BoardPlace> board_place_;  // as last read or written
};

}  // namespace paperwick::shell
