// The service's own pages: the sign-in page, the account page, and their
// script and style sheet (served from /static/ under a strict CSP).
#pragma once

#include <string>

#include "json_limits.h"

namespace pws::pages {

extern const char* const kScript;
extern const char* const kStyle;
// Content-Security-Policy of every page the service serves.
extern const char* const kPolicy;

std::string authorize(const std::string& flow, const std::string& device, const std::string& app,
                      const std::string& cancel_url);
std::string authorize_refused(const std::string& reason);
std::string account_sign_in(const std::string& flow);
std::string account(const Json& overview);

}  // namespace pws::pages
