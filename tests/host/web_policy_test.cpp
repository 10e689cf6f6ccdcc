// What the program's scheme answers and to whom, the pages' policy, and when
// a WebDriver may drive the program.
#include "web_policy.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace paperwick {
namespace {

TEST(SchemeRequests, OnlyOwnHostAndCommandsOnlyFromOwnPages) {
  const std::string page = "paperwick://app/index.html?note=n1";
  struct Case {
    std::string uri, origin, page;
    SchemeVerdict want;
  };
  const Case cases[] = {
      // The page and its files: no Origin on a navigation or a plain load.
      {"paperwick://app/index.html", "", "", SchemeVerdict::Serve},
      {"paperwick://app/assets/main.js", "paperwick://app", page, SchemeVerdict::Serve},
      {"paperwick://evil/index.html", "", "", SchemeVerdict::ForeignHost},
      {"paperwick://APP/index.html", "", "", SchemeVerdict::ForeignHost},
      {"paperwick://x@app/index.html", "", "", SchemeVerdict::ForeignHost},
      {"paperwick://app:80/index.html", "", "", SchemeVerdict::ForeignHost},
      {"paperwick:app/index.html", "", "", SchemeVerdict::ForeignHost},
      // Commands.
      {"paperwick://app/ipc/save_note", "paperwick://app", page, SchemeVerdict::Serve},
      {"paperwick://evil/ipc/save_note", "paperwick://app", page, SchemeVerdict::ForeignHost},
      // The engine sends no Origin with its page's same-origin requests.
      {"paperwick://app/ipc/save_note", "", page, SchemeVerdict::Serve},
      {"paperwick://app/ipc/save_note", "", "paperwick://evil/", SchemeVerdict::ForeignCaller},
      {"paperwick://app/ipc/save_note", "null", page, SchemeVerdict::ForeignCaller},
      {"paperwick://app/ipc/save_note", "paperwick://evil", page, SchemeVerdict::ForeignCaller},
      {"paperwick://app/ipc/save_note", "https://app", page, SchemeVerdict::ForeignCaller},
      {"paperwick://app/ipc/save_note", "paperwick://app", "", SchemeVerdict::ForeignCaller},
      {"paperwick://app/ipc/save_note", "paperwick://app", "https://example.com/",
       SchemeVerdict::ForeignCaller},
      {"paperwick://app/ipc/save_note", "paperwick://app", "paperwick://app.evil/",
       SchemeVerdict::ForeignCaller},
  };
  for (const Case& c : cases) {
    std::string path = c.uri.substr(c.uri.find('/', c.uri.find("://") + 3));
    EXPECT_EQ(check_scheme_request({c.uri, path, c.origin, c.page}), c.want)
        << c.uri << " origin " << c.origin << " page " << c.page;
  }
  // The path the handler routes by decides what is a command.
  EXPECT_EQ(check_scheme_request({"paperwick://app/%69pc/x", "/ipc/x", "null", page}),
            SchemeVerdict::ForeignCaller);
}

TEST(WebOrigin, OnlyHttpOrHttpsSchemeHostAndPort) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"https://account.example", "https://account.example"},
      {"HTTPS://Account.Example/", "https://account.example"},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
      {"https://a.example/path", std::nullopt},
      {"https://a.example?x", std::nullopt},
      {"https://user@a.example", std::nullopt},
      {"https://a.example; script-src *", std::nullopt},
      {"https://a.example 'unsafe-eval'", std::nullopt},
      {"https://a.example:0", std::nullopt},
      {"https://a.example:70000", std::nullopt},
      {"https://a.example:", std::nullopt},
      {"ftp://a.example", std::nullopt},
      {"javascript://a.example", std::nullopt},
      {"https://", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(web_origin(c.text), c.want) << c.text;
}

TEST(AccountOriginSetting, OverrideMustBeAnOrigin) {
  AccountOrigin built_in = account_origin(nullptr);
  EXPECT_FALSE(built_in.problem);
  EXPECT_EQ(web_origin(built_in.origin), built_in.origin);
  EXPECT_EQ(account_origin("").origin, built_in.origin);

  AccountOrigin own = account_origin("http://127.0.0.1:9000/");
  EXPECT_EQ(own.origin, "http://127.0.0.1:9000");
  EXPECT_FALSE(own.problem);

  AccountOrigin bad = account_origin("https://x.example; script-src 'unsafe-inline'");
  EXPECT_EQ(bad.origin, built_in.origin);
  ASSERT_TRUE(bad.problem);
  EXPECT_NE(bad.problem->find("PAPERWICK_ACCOUNT_ORIGIN"), std::string::npos);
}

std::map<std::string, std::string> directives(const std::string& policy) {
  std::map<std::string, std::string> out;
  std::stringstream in(policy);
  std::string part;
  while (std::getline(in, part, ';')) {
    part.erase(0, part.find_first_not_of(' '));
    std::size_t space = part.find(' ');
    EXPECT_FALSE(out.contains(part.substr(0, space))) << "repeated " << part;
    out[part.substr(0, space)] = space == std::string::npos ? "" : part.substr(space + 1);
  }
  return out;
}

TEST(ContentSecurityPolicy, OwnScriptsOnlyAndRequestsToOwnAndAccountOrigins) {
  auto d = directives(content_security_policy("https://account.example"));
  EXPECT_EQ(d["default-src"], "'none'");
  EXPECT_EQ(d["script-src"], "'self'");
  EXPECT_EQ(d["connect-src"], "'self' https://account.example");
  EXPECT_EQ(d["img-src"], "'self'");
  for (const char* none : {"object-src", "frame-src", "child-src", "worker-src", "base-uri",
                           "form-action", "frame-ancestors"})
    EXPECT_EQ(d[none], "'none'") << none;

  // Something that is not an origin never reaches the policy.
  std::string policy = content_security_policy("https://x.example; script-src 'unsafe-inline'");
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
  EXPECT_EQ(directives(policy)["connect-src"], "'self'");
}

TEST(Automation, OnlyForAWebDriverTestSession) {
  struct Case {
    std::vector<std::string> argv;
    std::string parent;
    bool want;
  };
  const Case cases[] = {
      {{"paperwick", "--automation"}, "/usr/bin/WebKitWebDriver", true},
      {{"paperwick", "a.paperwick", "--automation"}, "/usr/libexec/WebKitWebDriver", true},
      {{"paperwick"}, "/usr/bin/WebKitWebDriver", false},
      {{"paperwick", "--automation"}, "/usr/bin/bash", false},
      {{"paperwick", "--automation"}, "/usr/bin/WebKitWebDriver-not", false},
      {{"paperwick", "--automation"}, "", false},
      {{"--automation"}, "/usr/bin/WebKitWebDriver", false},
      {{}, "/usr/bin/WebKitWebDriver", false},
  };
  for (const Case& c : cases) EXPECT_EQ(automation_session(c.argv, c.parent), c.want) << c.parent;
}

}  // namespace
}  // namespace paperwick
