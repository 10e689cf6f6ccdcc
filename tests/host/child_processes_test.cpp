#include "child_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace paperwick {
namespace {

pid_t start_child(bool ignore_term) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (ignore_term) ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  return pid;
}

// A child that leaves when asked and one that ignores the request both end,
// the second once the grace is over; neither is left behind.
TEST(EndChildProcesses, EndsEveryChildEvenOneThatIgnoresTheRequest) {
  pid_t polite = start_child(false);
  pid_t stubborn = start_child(true);
  ASSERT_GT(polite, 0);
  ASSERT_GT(stubborn, 0);
  // Let the stubborn one set its signal handling before it is asked.
  ::usleep(100 * 1000);
  EXPECT_EQ(end_child_processes(std::chrono::milliseconds(200)), 2);
  for (pid_t pid : {polite, stubborn}) {
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  EXPECT_EQ(end_child_processes(std::chrono::milliseconds(200)), 0);
}

}  // namespace
}  // namespace paperwick
