// The quick-capture shortcut, Ctrl+Shift+N from any application. On an X11
// session it is a passive grab on the root window; on a Wayland session it is
// bound through the desktop portal's global shortcuts where the desktop
// offers them, and otherwise falls back to the grab, which then fires only
// while one of the program's (XWayland) windows has the focus.
#pragma once

#include <gdk/gdk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace paperwick::shell {

class GlobalHotkey {
 public:
  // One press of the shortcut.
  struct Press {
    // The X server time of the key press; 0 when the press did not come
    // through the X server.
    guint32 time = 0;
    // A token from the desktop that lets the new window take the focus;
    // empty when none came with the press.
    std::string activation_token;
  };
  // How the shortcut is bound once registration has ended.
  enum class Reach {
    Pending,     // still being registered
    Everywhere,  // fires whichever application has the focus
    OwnWindows,  // fires only while one of the program's windows is active
  };

  // `on_press` runs on the main thread once per press of exactly
  // Control+Shift+N (Caps Lock and Num Lock do not matter); a key held down
  // fires once.
  explicit GlobalHotkey(std::function<void(const Press&)> on_press);
  ~GlobalHotkey();
  GlobalHotkey(const GlobalHotkey&) = delete;
  GlobalHotkey& operator=(const GlobalHotkey&) = delete;

  // Registers the shortcut with the desktop. `done` runs once, on the main
  // thread, with nothing when the shortcut is bound or the reason it is not
  // (a refused grab, the user declining the desktop's offer); it may run
  // before this returns.
  void register_shortcut(std::function<void(std::optional<std::string>)> done);

  Reach reach() const { return reach_; }

  // The parts behind this interface.
  class Grab;
  class Portal;

 private:
  void use_grab(std::function<void(std::optional<std::string>)> done, bool everywhere,
                std::optional<std::string> portal_problem);

  std::function<void(const Press&)> on_press_;
  std::unique_ptr<Grab> grab_;
  std::unique_ptr<Portal> portal_;
  Reach reach_ = Reach::Pending;
};

// Lets the next window the program shows take the focus with the desktop's
// activation token (on XWayland the token serves as the startup id).
void use_activation_token(const std::string& token);

// True on a Wayland session (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE=wayland),
// where the program itself draws through XWayland.
bool wayland_session();

}  // namespace paperwick::shell
