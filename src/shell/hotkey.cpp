#include "hotkey.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "portal_shortcut.h"
#include "quick_capture.h"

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

// The passive grab on the X11 root window.
class GlobalHotkey::Grab {
 public:
  explicit Grab(std::function<void(const Press&)> on_press) : on_press_(std::move(on_press)) {}
  ~Grab();
  Grab(const Grab&) = delete;
  Grab& operator=(const Grab&) = delete;

  // Grabs the key. Returns the reason when the display refuses it (for
  // example BadAccess while another client holds the same combination).
  std::optional<std::string> grab();

 private:
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent* event, gpointer self);
  void ungrab();

  std::function<void(const Press&)> on_press_;
  GdkWindow* root_ = nullptr;
  unsigned keycode_ = 0;
  bool grabbed_ = false;
  PressLatch latch_;
};

bool wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (display != nullptr && *display != '\0') ||
         (type != nullptr && std::strcmp(type, "wayland") == 0);
}

void use_activation_token(const std::string& token) {
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display))
    gdk_x11_display_set_startup_notification_id(display, token.c_str());
}

GlobalHotkey::GlobalHotkey(std::function<void(const Press&)> on_press)
    : on_press_(std::move(on_press)) {}

GlobalHotkey::~GlobalHotkey() = default;

void GlobalHotkey::register_shortcut(std::function<void(std::optional<std::string>)> done) {
  if (!wayland_session()) {
    use_grab(std::move(done), true, std::nullopt);
    return;
  }
  // Keys reach an XWayland window's grab only while one of them is active:
  // the desktop's own shortcuts do better where it offers them.
  portal_ = std::make_unique<Portal>(on_press_);
  portal_->bind([this, done = std::move(done)](std::optional<std::string> problem) {
    if (!problem) {
      reach_ = Reach::Everywhere;
      done(std::nullopt);
      return;
    }
    use_grab(done, false, std::move(problem));
  });
}

void GlobalHotkey::use_grab(std::function<void(std::optional<std::string>)> done, bool everywhere,
                            std::optional<std::string> portal_problem) {
  grab_ = std::make_unique<Grab>(on_press_);
  std::optional<std::string> refused = grab_->grab();
  if (refused) {
    grab_.reset();
    reach_ = Reach::OwnWindows;
    done(std::move(refused));
    return;
  }
  reach_ = everywhere ? Reach::Everywhere : Reach::OwnWindows;
  done(std::move(portal_problem));
}

GlobalHotkey::Grab::~Grab() {
  if (root_) gdk_window_remove_filter(root_, filter, this);
  ungrab();
}

void GlobalHotkey::Grab::ungrab() {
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

std::optional<std::string> GlobalHotkey::Grab::grab() {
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

GdkFilterReturn GlobalHotkey::Grab::filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* hotkey = static_cast<Grab*>(self);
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
  if (hotkey->latch_.press()) hotkey->on_press_(Press{static_cast<guint32>(key.time), {}});
  return GDK_FILTER_REMOVE;
}

}  // namespace paperwick::shell
