#include "key_hold.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>

namespace paperwick::shell {

namespace {

// Longest hold: a page that never takes its keys must not keep the keyboard.
constexpr guint kHoldLimitMs = 5000;

Display* x_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(display);
}

// What a key press types into a note: text, Enter or Backspace. Shortcuts
// (with Control, Alt or Super) and keys that type nothing are left out.
Json held_key(const XKeyEvent& key) {
  if (key.state & (ControlMask | Mod1Mask | Mod4Mask)) return nullptr;
  GdkDisplay* display = gdk_display_get_default();
  guint keyval = 0;
  if (!gdk_keymap_translate_keyboard_state(
          gdk_keymap_get_for_display(display), key.keycode, static_cast<GdkModifierType>(key.state),
          XkbGroupForCoreState(key.state), &keyval, nullptr, nullptr, nullptr))
    return nullptr;
  if (keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter || keyval == GDK_KEY_ISO_Enter)
    return Json{{"key", "Enter"}};
  if (keyval == GDK_KEY_BackSpace) return Json{{"key", "Backspace"}};
  gunichar c = gdk_keyval_to_unicode(keyval);
  if (c < 0x20 || c == 0x7f || !g_unichar_validate(c)) return nullptr;
  char utf8[8] = {};
  int n = g_unichar_to_utf8(c, utf8);
  return Json{{"text", std::string(utf8, static_cast<std::size_t>(n))}};
}

}  // namespace

KeyHold::~KeyHold() {
  if (timeout_) g_source_remove(timeout_);
  if (root_) gdk_window_remove_filter(root_, filter, this);
  if (grabbed_) {
    if (Display* dpy = x_display()) {
      XUngrabKeyboard(dpy, CurrentTime);
      XFlush(dpy);
    }
  }
}

void KeyHold::start(const std::string& label, guint32 time) {
  Display* dpy = x_display();
  if (!dpy) return;
  if (!root_) {
    root_ = gdk_get_default_root_window();
    gdk_window_add_filter(root_, filter, this);
  }
  target_ = label;
  kept_.try_emplace(label, Json::array());
  if (!grabbed_) {
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    int status = XGrabKeyboard(dpy, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync,
                               time ? time : CurrentTime);
    XSync(dpy, False);
    gdk_x11_display_error_trap_pop_ignored(display);
    // Refused (another program holds the keyboard): typing goes where it
    // would have gone anyway.
    grabbed_ = status == GrabSuccess;
  }
  if (timeout_) g_source_remove(timeout_);
  timeout_ = 0;
  if (grabbed_) {
    timeout_ = g_timeout_add(
        kHoldLimitMs,
        [](gpointer self) -> gboolean {
          auto* hold = static_cast<KeyHold*>(self);
          hold->timeout_ = 0;
          hold->release();
          return G_SOURCE_REMOVE;
        },
        this);
  }
}

void KeyHold::release() {
  if (timeout_) g_source_remove(timeout_);
  timeout_ = 0;
  if (!grabbed_) return;
  grabbed_ = false;
  Display* dpy = x_display();
  if (!dpy) return;
  XUngrabKeyboard(dpy, CurrentTime);
  // Every key the display routed to the hold before the release is now in
  // the local queue: keep those too, so none of them is lost or reordered.
  XSync(dpy, False);
  XEvent ev;
  while (XCheckTypedWindowEvent(dpy, DefaultRootWindow(dpy), KeyPress, &ev)) keep(&ev.xkey);
  target_.clear();
}

Json KeyHold::take(const std::string& label) {
  if (grabbed_ && label == target_) release();
  auto it = kept_.find(label);
  if (it == kept_.end()) return Json::array();
  Json keys = std::move(it->second);
  kept_.erase(it);
  return keys;
}

void KeyHold::forget(const std::string& label) {
  if (grabbed_ && label == target_) release();
  kept_.erase(label);
}

void KeyHold::keep(const void* xkey) {
  const auto& key = *static_cast<const XKeyEvent*>(xkey);
  if (target_.empty()) return;
  Json item = held_key(key);
  if (!item.is_null()) kept_[target_].push_back(std::move(item));
}

GdkFilterReturn KeyHold::filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* hold = static_cast<KeyHold*>(self);
  auto* ev = static_cast<XEvent*>(xevent);
  if (!hold->grabbed_ || (ev->type != KeyPress && ev->type != KeyRelease))
    return GDK_FILTER_CONTINUE;
  // The quick-capture shortcut itself is the hotkey's to handle.
  if ((ev->xkey.state & (ControlMask | ShiftMask)) == (ControlMask | ShiftMask))
    return GDK_FILTER_CONTINUE;
  if (ev->type == KeyPress) hold->keep(&ev->xkey);
  return GDK_FILTER_REMOVE;
}

}  // namespace paperwick::shell
