/*
 * Checks web addresses and origins for the app's pages. split cuts an address into a lowercased
 * scheme and the authority before the first "/", "?" or "#". web_origin builds on split to accept
 * only a bare http or https origin, which account_origin and content_security_policy rely on.
 * check_scheme_request decides whether a request to the app's own scheme is served.
 */
#include "web_policy.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>

#ifndef PAPERWICK_DEFAULT_ACCOUNT_ORIGIN
#define PAPERWICK_DEFAULT_ACCOUNT_ORIGIN "https://account.halvora.example"
#endif

namespace paperwick {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

// The scheme and the authority of an address "scheme://authority/path?query".
struct Parts {
  std::string scheme;
  std::string_view authority;
};

std::optional<Parts> split(std::string_view uri) {
  std::size_t colon = uri.find("://");
  // colon == 0 refuses an empty scheme, as in "://x".
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view rest = uri.substr(colon + 3);
  return Parts{lower(uri.substr(0, colon)), rest.substr(0, rest.find_first_of("/?#"))};
}

bool is_own_page(std::string_view uri) {
  auto parts = split(uri);
  return parts && parts->scheme == "paperwick" && parts->authority == "app";
}

}  // namespace

std::optional<std::string> web_origin(std::string_view text) {
  auto parts = split(text);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http")) return std::nullopt;
  // Nothing after the authority but at most one slash.
  std::string_view after = text.substr(text.find("://") + 3 + parts->authority.size());
  if (!after.empty() && after != "/") return std::nullopt;
  std::string_view host = parts->authority;
  std::string_view port;
  if (std::size_t c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
    // At most five digits keeps stoi within the range of int. After that, 0 and values above 65535
    // are refused.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      return std::nullopt;
    if (std::stoi(std::string(port)) > 65535 || std::stoi(std::string(port)) == 0)
      return std::nullopt;
  }
  if (host.empty() || !std::all_of(host.begin(), host.end(), host_char) || host.front() == '.' ||
      host.front() == '-')
    return std::nullopt;
  std::string origin = parts->scheme + "://" + lower(host);
  if (!port.empty()) origin += ":" + std::string(port);
  return origin;
}

AccountOrigin account_origin(const char* override_value) {
  // The default also goes through web_origin, so it is normalized the same way an override is. An
  // absent or empty override keeps the default with no problem.
  AccountOrigin out{*web_origin(PAPERWICK_DEFAULT_ACCOUNT_ORIGIN), std::nullopt};
  if (override_value == nullptr || *override_value == '\0') return out;
  if (auto given = web_origin(override_value)) {
    out.origin = *given;
  } else {
    // A malformed override does not fail. The default stays, and problem carries a message naming
    // both values for the caller to report.
    out.problem = std::string("PAPERWICK_ACCOUNT_ORIGIN is not an http or https origin: ") +
                  override_value + "; using " + out.origin;
  }
  return out;
}

std::string content_security_policy(std::string_view account_origin) {
  // An account origin that web_origin refuses is dropped, leaving connect-src as 'self' alone.
  std::string connect = "'self'";
  // Only a well-formed origin may join the policy, never other directives.
  if (auto origin = web_origin(account_origin)) connect += " " + *origin;
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
         "font-src 'self'; connect-src " +
         connect +
         "; object-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; "
         "manifest-src 'none'; media-src 'none'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

SchemeVerdict check_scheme_request(const SchemeRequest& request) {
  auto parts = split(request.uri);
  if (!parts || parts->scheme != "paperwick" || parts->authority != "app")
    return SchemeVerdict::ForeignHost;
  // Paths outside /ipc/ are served to any page on the app's host. Only command requests get the
  // caller checks.
  if (!request.path.starts_with("/ipc/")) return SchemeVerdict::Serve;
  // The engine names the origin of every cross-origin request (an opaque one
  // as "null") and leaves it out of its own page's same-origin requests.
  bool own_origin = request.origin.empty() || request.origin == kOwnOrigin;
  // Both the request's origin and the address of the page that made it must be the app's own. A
  // request from a page at any other address is refused.
  if (!own_origin || !is_own_page(request.page_uri)) return SchemeVerdict::ForeignCaller;
  return SchemeVerdict::Serve;
}

bool automation_session(const std::vector<std::string>& argv, std::string_view parent_executable) {
  // argv[0] is skipped when present, so only a later argument equal to --automation counts.
  bool flag =
      std::find(argv.begin() + (argv.empty() ? 0 : 1), argv.end(), "--automation") != argv.end();
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole string is taken as the
  // name.
  std::string_view name = parent_executable.substr(parent_executable.rfind('/') + 1);
  return flag && name == "WebKitWebDriver";
}

std::string parent_executable() {
  std::string link = "/proc/" + std::to_string(::getppid()) + "/exe";
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length. Any failure
  // gives the empty string.
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace paperwick
