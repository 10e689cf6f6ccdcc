#include "sandbox.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "gobject_ptr.h"

namespace paperwick::shell {

namespace {

bool disabled_by_user() {
  const char* value = g_getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
  return value != nullptr && std::strcmp(value, "0") != 0;
}

// Why bubblewrap cannot make the namespaces the web process runs in, or
// nothing when it can. WebKit itself aborts the program when bubblewrap is
// missing, and a page whose sandbox fails to start never loads, so this is
// tried once before the sandbox is asked for.
std::optional<std::string> sandbox_problem(const std::vector<std::string>& environment) {
  std::string bwrap = "/usr/bin/bwrap";
  if (!g_file_test(bwrap.c_str(), G_FILE_TEST_IS_EXECUTABLE)) {
    GChars found(g_find_program_in_path("bwrap"));
    if (!found.get()) return "bubblewrap (bwrap) is not installed";
    bwrap = found.str();
  }
  const char* argv[] = {bwrap.c_str(),
                        "--die-with-parent",
                        "--unshare-pid",
                        "--unshare-ipc",
                        "--unshare-uts",
                        "--unshare-net",
                        "--ro-bind",
                        "/",
                        "/",
                        "--proc",
                        "/proc",
                        "--dev",
                        "/dev",
                        "--",
                        "/bin/true",
                        nullptr};
  // The environment was copied when the probe was asked for: the main thread
  // may change its own meanwhile (set_engine_environment, end_engine_setup).
  std::vector<const char*> envp;
  for (const std::string& entry : environment) envp.push_back(entry.c_str());
  envp.push_back(nullptr);
  gint status = 0;
  GErrorHolder error;
  gchar* captured = nullptr;
  bool started = g_spawn_sync(nullptr, const_cast<gchar**>(argv), const_cast<gchar**>(envp.data()),
                              G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &captured,
                              &status, error.out());
  GChars err_text(captured);
  if (!started) return "bubblewrap did not start: " + error.message();
  if (!g_spawn_check_wait_status(status, nullptr)) {
    std::string why = err_text.str();
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    return "bubblewrap cannot create its namespaces here" + (why.empty() ? "" : " (" + why + ")");
  }
  return std::nullopt;
}

}  // namespace

SandboxProbe start_sandbox_probe() {
  if (disabled_by_user()) {
    std::promise<std::optional<std::string>> none;
    none.set_value(std::nullopt);
    return none.get_future().share();
  }
  std::vector<std::string> environment;
  gchar** own = g_get_environ();
  for (gchar** entry = own; *entry != nullptr; entry++) environment.emplace_back(*entry);
  g_strfreev(own);
  return std::async(std::launch::async, sandbox_problem, std::move(environment)).share();
}

void enable_web_sandbox(WebKitWebContext* context, const SandboxProbe& probe) {
  if (disabled_by_user()) return;
  if (auto problem = probe.get()) {
    std::fprintf(stderr, "web page sandbox not available, pages run without it: %s\n",
                 problem->c_str());
    std::fflush(stderr);
    return;
  }
  webkit_web_context_set_sandbox_enabled(context, TRUE);
}

}  // namespace paperwick::shell
