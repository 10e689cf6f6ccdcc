/* Times quick capture from the X server's side. Presses the shortcut given
 * ("ctrl+shift+n" or "ctrl+n") through XTest, then types the word given at
 * 50 ms a key, as a user typing straight away would, and watches the root
 * window meanwhile. Prints "press <ms>" when the shortcut went out and
 * "map <ms>" for every window mapped afterwards (milliseconds since 1970).
 * Build: c++ -std=c++20 -O1 -o capture-probe capture-probe.cpp -lX11 -lXtst */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

static void key(Display *d, KeySym sym, Bool down) {
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down, CurrentTime);
}

/* Reports the windows mapped until `until` (ms since 1970). */
static void watch(Display *d, double until) {
  for (;;) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == MapNotify) printf("map %.3f\n", now_ms());
    }
    if (now_ms() >= until) break;
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, NULL);
  }
  fflush(stdout);
}

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  Display *d = XOpenDisplay(NULL);
  if (!d) return 1;
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  Bool shift = strcmp(argv[1], "ctrl+shift+n") == 0;
  key(d, XK_Control_L, True);
  if (shift) key(d, XK_Shift_L, True);
  key(d, XK_n, True);
  XFlush(d);
  printf("press %.3f\n", now_ms());
  key(d, XK_n, False);
  if (shift) key(d, XK_Shift_L, False);
  key(d, XK_Control_L, False);
  XFlush(d);
  for (const char *c = argv[2]; *c; ++c) {
    watch(d, now_ms() + 50);
    KeySym sym = *c == ' ' ? XK_space : (KeySym)(unsigned char)*c;
    KeyCode code = XKeysymToKeycode(d, sym);
    Bool upper = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
    if (upper) key(d, XK_Shift_L, True);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (upper) key(d, XK_Shift_L, False);
    XFlush(d);
  }
  watch(d, now_ms() + 1000);
  XCloseDisplay(d);
  return 0;
}
