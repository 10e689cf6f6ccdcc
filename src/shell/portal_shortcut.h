// Ctrl+Shift+N through the XDG desktop portal's global shortcuts, for a
// Wayland session: one session for the program's life with one shortcut,
// "new-note", whose activations become presses.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hotkey.h"

namespace paperwick::shell {

// The id of the one shortcut the program binds.
inline constexpr const char* kPortalShortcutId = "new-note";

class GlobalHotkey::Portal {
 public:
  explicit Portal(std::function<void(const Press&)> on_press);
  ~Portal();
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  // Registers the program's id with the portal where it asks for one, makes
  // a session and binds the shortcut unless the session has it already.
  // `done` runs once, on the main thread: with nothing when the shortcut is
  // bound, or with the reason it is not (no portal or no global shortcuts in
  // it, the user said no, an error).
  void bind(std::function<void(std::optional<std::string>)> done);

 private:
  using Option = std::pair<const char*, GVariant*>;
  using ResultsFn = void (Portal::*)(guint32 response, GVariant* results);
  // Calls `method` of the global-shortcuts interface the documented way: the
  // request's Response signal is subscribed to before the call, whose
  // options carry the handle_token that names the request. `leading` are the
  // arguments before the options (floating references, taken).
  void request(const char* method, std::vector<GVariant*> leading, std::vector<Option> options,
               ResultsFn on_response);
  void subscribe_response(const std::string& path);
  void finish(std::optional<std::string> problem);
  void registered();
  void create_session();
  void created(guint32 response, GVariant* results);
  void listed(guint32 response, GVariant* results);
  void bound(guint32 response, GVariant* results);

  std::function<void(const Press&)> on_press_;
  std::function<void(std::optional<std::string>)> done_;
  GDBusConnection* bus_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  std::string sender_;
  std::string session_;
  guint activated_ = 0;
  // The open request and what takes its answer.
  guint response_ = 0;
  std::string request_path_;
  ResultsFn on_response_ = nullptr;
  unsigned next_token_ = 0;
};

}  // namespace paperwick::shell
