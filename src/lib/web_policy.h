// The rules the program's pages live under: what its own scheme answers and
// to whom, the Content-Security-Policy of every page it serves, and when a
// WebDriver may drive it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paperwick {

// The origin of every page the program serves.
inline constexpr std::string_view kOwnOrigin = "paperwick://app";

// `text` as an origin "scheme://host[:port]" of http or https, scheme and
// host in lower case; nothing when it is not one (a path, a query, user
// information, anything else in it).
std::optional<std::string> web_origin(std::string_view text);

// The account service's origin: `override_value` (PAPERWICK_ACCOUNT_ORIGIN)
// when given, else the origin built into the program. `problem` is set when
// the override is not an origin; the built-in one is used then.
struct AccountOrigin {
  std::string origin;
  std::optional<std::string> problem;
};
AccountOrigin account_origin(const char* override_value);

// The Content-Security-Policy of the program's pages: scripts, styles, fonts
// and images from the program itself (the pages use no data: images), requests to
// the program and the account service only; no inline script, no eval, no
// objects, frames, workers, forms or base changes.
std::string content_security_policy(std::string_view account_origin);

// Whom the scheme handler answers.
enum class SchemeVerdict {
  Serve,
  // Addressed to another host of the scheme.
  ForeignHost,
  // A command sent by anything but a page of the program's own origin.
  ForeignCaller,
};

struct SchemeRequest {
  std::string_view uri;       // the request's address
  std::string_view path;      // its path, as the handler routes it
  std::string_view origin;    // its Origin header, empty when there is none
  std::string_view page_uri;  // the address of the page that sent it, empty when unknown
};

// Only the program's own host is served, and commands (`path` under /ipc/)
// only when the sending page is of the program's own origin and the Origin
// header, when there is one, names that origin too.
SchemeVerdict check_scheme_request(const SchemeRequest& request);

// True when this start is a test session of WebKitWebDriver: the program was
// given --automation and its parent process is WebKitWebDriver (its
// executable's file name). Any other start with --automation is a normal start.
bool automation_session(const std::vector<std::string>& argv, std::string_view parent_executable);

// The executable of this process's parent, from /proc; empty when unknown.
std::string parent_executable();

}  // namespace paperwick
