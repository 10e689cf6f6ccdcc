/* Holds a passive grab of Ctrl+Shift+N on the root window, as another program
 * owning the shortcut would. Prints "ready" once the grab is in place. */
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <stdio.h>

int main(void) {
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) return 1;
  KeyCode code = XKeysymToKeycode(dpy, XK_n);
  XGrabKey(dpy, code, ControlMask | ShiftMask, DefaultRootWindow(dpy), False, GrabModeAsync,
           GrabModeAsync);
  XSync(dpy, False);
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
  }
}
