// The web process sandbox: WebKitGTK's bubblewrap sandbox around every page.
#pragma once

#include <webkit2/webkit2.h>

namespace paperwick::shell {

// Turns the sandbox on for `context`, before its first page loads, when
// bubblewrap can start here. When it cannot, one line on standard error says
// so and the pages run without it. WebKit's own
// WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS turns it off without a word.
void enable_web_sandbox(WebKitWebContext* context);

}  // namespace paperwick::shell
