/*
 * Builds the service's HTML pages from templates compiled into the program. fill() replaces
 * placeholders in a template; small fragments such as the passkey controls or the sign-in rows are
 * filled first and then placed into a larger template. page() wraps the finished content in the
 * shared page shell with a title and extra attributes for the root element. kScript, kStyle and
 * kPolicy give the server the script, style sheet and Content-Security-Policy to send with these
 * pages.
 */
#include "pages.h"

#include <ctime>
#include <stdexcept>

#include "util.h"

namespace pws::pages {

namespace embedded {
extern const char site_js[];
extern const char site_css[];
extern const char page_html[];
extern const char passkey_html[];
extern const char signup_html[];
extern const char invite_html[];
extern const char authorize_html[];
extern const char refused_html[];
extern const char account_sign_in_html[];
extern const char account_html[];
extern const char signin_row_html[];
extern const char no_signins_html[];
}  // namespace embedded

// These are the embedded arrays themselves, not copies, so they live for the whole program.
const char* const kScript = embedded::site_js;
const char* const kStyle = embedded::site_css;
const char* const kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Scans left to right: the text before each field is copied as it is, then the field's value is
// appended. Values are never scanned again, so a value that contains "{{" comes out as literal
// text. A "}}" with no opening is also copied as it is. Example: "Hi {{{n}}}!" with n = "<b>"
// gives "Hi <b>!", while "Hi {{n}}!" gives the escaped form.
std::string fill(std::string_view text, const std::map<std::string, std::string>& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    auto open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    // Triple braces are checked first because "{{{" also starts with "{{". Near the end of the
    // text, substr returns fewer than three characters, so the test is simply false.
    bool raw = text.substr(open, 3) == "{{{";
    auto start = open + (raw ? 3 : 2);
    auto close = text.find(raw ? "}}}" : "}}", start);
    // An unclosed field throws instead of emitting half a placeholder into the page.
    if (close == std::string_view::npos) throw std::logic_error("unclosed template field");
    auto name = std::string(text.substr(start, close - start));
    auto it = values.find(name);
    if (it == values.end()) throw std::logic_error("template field without a value: " + name);
    out += raw ? it->second : html_escape(it->second);
    pos = close + (raw ? 3 : 2);
  }
  out.append(text.substr(pos));
  return out;
}

namespace {

// Each page comes from the same shell, so the head and the script and style links are shared.
// Whether title, attrs and content are escaped is decided by the braces in page_html.
std::string page(const std::string& title, const std::string& attrs, const std::string& content) {
  return fill(embedded::page_html, {{"title", title}, {"attrs", attrs}, {"content", content}});
}

// The leading space lets the result be joined straight after other attributes. The flow id is
// escaped here because it ends up inside a quoted attribute value.
std::string flow_attr(const std::string& flow) {
  return " data-flow=\"" + html_escape(flow) + "\"";
}

// Closed gives no sign-up controls. Invite gives the sign-up fragment with the invite fragment
// inside it. Any other value gives the sign-up fragment with an empty invite field.
std::string passkey_controls(Signups signups) {
  std::string signup;
  if (signups != Signups::Closed)
    signup = fill(embedded::signup_html,
                  {{"invite", signups == Signups::Invite ? embedded::invite_html : ""}});
  return fill(embedded::passkey_html, {{"signup", signup}});
}

// The names people know the maker's apps by; other ids show as they are.
std::string app_name(const std::string& app) {
  if (app == "paper-wick") return "Paperwick";
  return app;
}

// Whole seconds only, shown in UTC. Example: 1500 ms becomes t = 1, which reads "1970-01-01 00:00
// UTC". The 32-byte buffer holds the 20-character result for four-digit years.
std::string date_text(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

}  // namespace

std::string authorize(const std::string& flow, const std::string& device, const std::string& app,
                      const std::string& cancel_url, Signups signups) {
  return page("Sign in · Paperwick sync", flow_attr(flow),
              fill(embedded::authorize_html, {{"device", device},
                                              {"app", app_name(app)},
                                              {"passkey", passkey_controls(signups)},
                                              {"cancel", cancel_url}}));
}

std::string authorize_refused(const std::string& reason) {
  return page("Sign-in refused · Paperwick sync", "",
              fill(embedded::refused_html, {{"reason", reason}}));
}

std::string account_sign_in(const std::string& flow, Signups signups) {
  return page("Your account · Paperwick sync", flow_attr(flow),
              fill(embedded::account_sign_in_html, {{"passkey", passkey_controls(signups)}}));
}

// Expects signins (each with device, app, createdAt, lastUsedAt and id), vault, records, usedBytes
// and displayName, plus an optional flow.
std::string account(const Json& o) {
  std::string rows;
  for (const auto& s : o["signins"])
    rows +=
        fill(embedded::signin_row_html, {{"device", s["device"].get<std::string>()},
                                         {"app", app_name(s["app"].get<std::string>())},
                                         {"created", date_text(s["createdAt"].get<std::int64_t>())},
                                         {"seen", date_text(s["lastUsedAt"].get<std::int64_t>())},
                                         {"id", s["id"].get<std::string>()}});
  // With no sign-ins, the row list is replaced by the fragment that says so.
  if (rows.empty()) rows = embedded::no_signins_html;
  // KB is rounded down by integer division. For example, 1536 bytes shows as 1 KB, and 1023 bytes
  // shows as 0 KB.
  std::string sync =
      o["vault"].get<bool>()
          ? "Encrypted sync is on: " + std::to_string(o["records"].get<std::int64_t>()) +
                " records, " + std::to_string(o["usedBytes"].get<std::int64_t>() / 1024) + " KB."
          : std::string("Encrypted sync is not set up yet.");
  // The flow lets the page confirm a destructive action with a passkey.
  return page(
      "Your account · Paperwick sync", " data-signed-in=\"1\"" + flow_attr(o.value("flow", "")),
      fill(embedded::account_html,
           {{"name", o["displayName"].get<std::string>()}, {"signins", rows}, {"sync", sync}}));
}

}  // namespace pws::pages
