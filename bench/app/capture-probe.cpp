/* Times quick capture from the X server's side. Presses the shortcut given
 * ("ctrl+shift+n" or "ctrl+n") through XTest, then types the word given at
 * 50 ms a key, as a user typing straight away would, and watches the root
 * window meanwhile. Prints "press <ms>" when the shortcut went out and
 * "map <ms>" for every window mapped afterwards (milliseconds since 1970).
 *
 * "capture-probe --run COMMAND [ARG...]" starts the command instead and
 * prints "start <ms>" just before, "map <ms>" for the first window mapped
 * within 10 s and "exit <status> <ms>" once the command has ended.
 * "capture-probe --watch MS" prints "ready", then "map <ms>" for every
 * window mapped in the next MS milliseconds.
 * Build: c++ -std=c++20 -O1 -o capture-probe capture-probe.cpp -lX11 -lXtst */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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
  if (strcmp(argv[1], "--watch") == 0) {
    printf("ready\n");
    fflush(stdout);
    watch(d, now_ms() + atof(argv[2]));
    return 0;
  }
  if (strcmp(argv[1], "--run") == 0) {
    printf("start %.3f\n", now_ms());
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      execvp(argv[2], argv + 2);
      _exit(127);
    }
    int status = 0;
    double ended = 0;
    /* The command usually ends before the window is mapped: note when. */
    double until = now_ms() + 10000;
    Bool mapped = False;
    while (!mapped && now_ms() < until) {
      if (!ended && waitpid(child, &status, WNOHANG) == child) ended = now_ms();
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == MapNotify && !mapped) {
          printf("map %.3f\n", now_ms());
          mapped = True;
        }
      }
      struct timespec pause = {0, 500000};
      nanosleep(&pause, NULL);
    }
    if (!ended) {
      waitpid(child, &status, 0);
      ended = now_ms();
    }
    printf("exit %d %.3f\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, ended);
    return 0;
  }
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
