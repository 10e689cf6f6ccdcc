/*
 * Finds the processes whose parent is this one by scanning /proc, asks each to end with SIGTERM,
 * then polls every 10 ms until all have ended or `grace` has passed, and finally SIGKILLs and
 * reaps the rest. children() reads the parent of each numeric /proc entry through parent_of, and
 * ended() reaps without blocking. Only direct children are found, not their own children.
 */
#include "child_processes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace paperwick {
namespace {

// The parent of `pid` from /proc/<pid>/stat, -1 when it cannot be read.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  // "pid (name) state ppid ...": the name may hold spaces and parentheses.
  std::size_t close = stat.rfind(')');
  // The parent id starts four characters past the last ')': a space, the one-letter state, then a
  // space. In "42 (a) b) S 17 ..." rfind finds the ')' before " S", and close + 4 lands on "17".
  if (close == std::string::npos || close + 4 > stat.size()) return -1;
  try {
    return static_cast<pid_t>(std::stol(stat.substr(close + 4)));
  } catch (...) {
    return -1;
  }
}

std::vector<pid_t> children() {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Only wholly numeric names are processes; names such as "self" stop strtol at once and are
    // skipped.
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    if (parent_of(static_cast<pid_t>(pid)) == self) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

// True once the child has ended (reaped here or by someone else).
bool ended(pid_t pid) {
  int status = 0;
  pid_t got = ::waitpid(pid, &status, WNOHANG);
  // ECHILD means the pid is no longer a child to wait for, so it counts as ended rather than being
  // polled until the deadline.
  return got == pid || (got < 0 && errno == ECHILD);
}

}  // namespace

int end_child_processes(std::chrono::milliseconds grace) {
  std::vector<pid_t> running = children();
  for (pid_t pid : running) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::vector<pid_t> left = running;
  while (!left.empty()) {
    std::erase_if(left, ended);
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (pid_t pid : left) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return static_cast<int>(running.size());
}

}  // namespace paperwick
