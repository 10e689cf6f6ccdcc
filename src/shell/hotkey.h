// The quick-capture shortcut: a passive grab of Ctrl+Shift+N on the X11 root
// window, so presses arrive whichever application has the focus.
#pragma once

#include <gdk/gdk.h>

#include <functional>
#include <optional>
#include <string>

#include "quick_capture.h"

namespace paperwick::shell {

class GlobalHotkey {
 public:
  // `on_press` runs on the main thread once per press of exactly
  // Control+Shift+N (Caps Lock and Num Lock do not matter); a key held down
  // fires once. It receives the press's X server time.
  explicit GlobalHotkey(std::function<void(guint32)> on_press);
  ~GlobalHotkey();
  GlobalHotkey(const GlobalHotkey&) = delete;
  GlobalHotkey& operator=(const GlobalHotkey&) = delete;

  // Grabs the key. Returns the reason when the display refuses it (for
  // example BadAccess while another client holds the same combination).
  std::optional<std::string> register_shortcut();

 private:
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent* event, gpointer self);
  void ungrab();

  std::function<void(guint32)> on_press_;
  GdkWindow* root_ = nullptr;
  unsigned keycode_ = 0;
  bool grabbed_ = false;
  PressLatch latch_;
};

}  // namespace paperwick::shell
