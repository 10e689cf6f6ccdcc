// The web process sandbox: WebKitGTK's bubblewrap sandbox around every page.
#pragma once

#include <webkit2/webkit2.h>

#include <future>
#include <optional>
#include <string>

namespace paperwick::shell {

// Whether bubblewrap can start here: nothing when it can, else why not.
// Asked on a thread of its own as the program starts, so that the answer is
// at hand (it takes tens of milliseconds) when the first page is about to load.
using SandboxProbe = std::shared_future<std::optional<std::string>>;
SandboxProbe start_sandbox_probe();

// Turns the sandbox on for `context`, before its first page loads, when
// `probe` found that bubblewrap can start here. When it cannot, one line on
// standard error says so and the pages run without it. WebKit's own
// WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS turns it off without a word.
void enable_web_sandbox(WebKitWebContext* context, const SandboxProbe& probe);

}  // namespace paperwick::shell
