// The `paperwick` command. It links GLib and GIO alone, so that
// `paperwick --new-note` with the program running (the desktop's keybinding,
// the menu entry's "New note") is one D-Bus call in a process that starts in
// a few milliseconds: loading GTK, WebKitGTK and their 170 libraries took
// the program about 400 ms before it could even ask whether a copy runs.
// Every other start becomes the program itself (the same process, its
// arguments as they are), which lives in the private folder beside this one.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "handover.h"

namespace {

// The program, found from where this command really is (links followed).
std::string program_path() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string dir(self, static_cast<std::size_t>(n));
  dir.erase(dir.rfind('/') + 1);
  return dir + PAPERWICK_PROGRAM_FROM_LAUNCHER;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (paperwick::shell::asks_only_new_note(args) &&
      paperwick::shell::hand_new_note_to_running_instance())
    return 0;
  std::string program = program_path();
  // The program sees the command line as given, its first argument
  // included: it names this command in the entries it writes.
  execv(program.c_str(), argv);
  std::fprintf(stderr, "paperwick: cannot start %s: %s\n",
               program.empty() ? "the program" : program.c_str(), std::strerror(errno));
  return 1;
}
