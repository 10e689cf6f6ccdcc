#include "hotkey.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <array>

namespace paperwick::shell {

namespace {

constexpr unsigned kModifiers = ControlMask | ShiftMask;
// Lock keys that must not stop the shortcut: Caps Lock and Num Lock (Mod2).
constexpr std::array<unsigned, 4> kLockVariants = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// The modifiers that count when a press is compared with the shortcut.
constexpr unsigned kRelevant = ShiftMask | ControlMask | Mod1Mask | Mod3Mask | Mod4Mask | Mod5Mask;

Display* x_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(display);
}

}  // namespace

GlobalHotkey::GlobalHotkey(std::function<void(guint32)> on_press)
    : on_press_(std::move(on_press)) {}

GlobalHotkey::~GlobalHotkey() {
  if (root_) gdk_window_remove_filter(root_, filter, this);
  ungrab();
}

void GlobalHotkey::ungrab() {
  Display* dpy = x_display();
  if (!grabbed_ || !dpy) return;
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  for (unsigned lock : kLockVariants) {
    XUngrabKey(dpy, static_cast<int>(keycode_), kModifiers | lock, DefaultRootWindow(dpy));
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  grabbed_ = false;
}

std::optional<std::string> GlobalHotkey::register_shortcut() {
  Display* dpy = x_display();
  if (!dpy) return std::string("global shortcuts need an X11 display");
  GdkDisplay* display = gdk_display_get_default();
  keycode_ = XKeysymToKeycode(dpy, XK_n);
  if (keycode_ == 0) return std::string("the keyboard has no N key");

  gdk_x11_display_error_trap_push(display);
  for (unsigned lock : kLockVariants) {
    XGrabKey(dpy, static_cast<int>(keycode_), kModifiers | lock, DefaultRootWindow(dpy), False,
             GrabModeAsync, GrabModeAsync);
  }
  XSync(dpy, False);
  int error = gdk_x11_display_error_trap_pop(display);
  grabbed_ = true;
  if (error != 0) {
    ungrab();
    char text[256] = {};
    XGetErrorText(dpy, error, text, sizeof text);
    return std::string(text);
  }
  // Held keys then repeat as presses alone, without fake releases in between.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(dpy, True, &supported);

  root_ = gdk_get_default_root_window();
  gdk_window_add_filter(root_, filter, this);
  return std::nullopt;
}

GdkFilterReturn GlobalHotkey::filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* hotkey = static_cast<GlobalHotkey*>(self);
  auto* ev = static_cast<XEvent*>(xevent);
  if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
  const XKeyEvent& key = ev->xkey;
  if (key.keycode != hotkey->keycode_) return GDK_FILTER_CONTINUE;
  if (ev->type == KeyRelease) {
    // Without detectable auto-repeat a held key reports release+press pairs
    // with one time stamp; such a release does not end the press.
    Display* dpy = key.display;
    if (XEventsQueued(dpy, QueuedAfterReading) > 0) {
      XEvent next;
      XPeekEvent(dpy, &next);
      if (next.type == KeyPress && next.xkey.keycode == key.keycode && next.xkey.time == key.time)
        return GDK_FILTER_REMOVE;
    }
    hotkey->latch_.release();
    return GDK_FILTER_REMOVE;
  }
  if ((key.state & kRelevant) != kModifiers) return GDK_FILTER_CONTINUE;
  if (hotkey->latch_.press()) hotkey->on_press_(static_cast<guint32>(key.time));
  return GDK_FILTER_REMOVE;
}

}  // namespace paperwick::shell
