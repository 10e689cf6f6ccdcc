// The service's own pages: the sign-in page, the account page, and their
// script and style sheet (served from /static/ under a strict CSP). The
// HTML templates, style sheet and script are the files in server/pages/,
// compiled in at build time.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "json_limits.h"
#include "service.h"

namespace pws::pages {

extern const char* const kScript;
extern const char* const kStyle;
// Content-Security-Policy of every page the service serves.
extern const char* const kPolicy;

// Fills a template: {{name}} takes the value HTML-escaped, {{{name}}} as it
// is (for HTML made by another template). A name without a value is a
// fault of the program and throws std::logic_error.
std::string fill(std::string_view text, const std::map<std::string, std::string>& values);

std::string authorize(const std::string& flow, const std::string& device, const std::string& app,
                      const std::string& cancel_url, Signups signups);
std::string authorize_refused(const std::string& reason);
std::string account_sign_in(const std::string& flow, Signups signups);
std::string account(const Json& overview);

}  // namespace pws::pages
