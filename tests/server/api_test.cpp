// The service's HTTP interface, run through the real binary on a loopback
// port, once per storage back end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "harness.h"
#include "util.h"

namespace pws::testing {
namespace {

const std::vector<std::string> kRelaxed = {"--token-rate", "100000", "--signin-rate", "100000"};

class Api_ : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!backend_available(GetParam())) GTEST_SKIP() << "PAPERWICK_TEST_POSTGRES is not set";
  }
  ServerProcess& start(std::vector<std::string> args = kRelaxed) {
    server_.reset();
    server_ =
        std::make_unique<ServerProcess>(backend_url(GetParam(), dir_.path()), args, dir_.path());
    api_ = std::make_unique<Api>(*server_);
    return *server_;
  }
  // A new account, signed in, with a vault.
  struct User {
    Tokens tokens;
    std::string vid;
  };
  User new_user(SoftAuthenticator& key, bool vault = true) {
    User u;
    u.tokens = sign_in(*api_, *server_, key, true);
    if (vault) {
      auto r = api_->json("PUT", "/api/vault", vault_body(), u.tokens.access);
      EXPECT_EQ(r.status, 200) << r.text;
      u.vid = r.body.value("id", "");
    }
    return u;
  }
  Response push(const User& u, const Json& records) {
    return api_->json("POST", "/api/records/paper-wick", {{"records", records}}, u.tokens.access);
  }
  // Follows the cursor from `since` to the end; returns every rid seen.
  std::vector<std::string> walk(const User& u, std::string since = "0", int limit = 50,
                                std::string* last = nullptr, int* pages = nullptr) {
    std::vector<std::string> seen;
    for (int guard = 0; guard < 10000; ++guard) {
      auto r = api_->get(
          "/api/records/paper-wick?since=" + form_encode(since) + "&limit=" + std::to_string(limit),
          u.tokens.access);
      EXPECT_EQ(r.status, 200) << r.text;
      if (r.status != 200) break;
      EXPECT_LE(r.body["records"].size(), 50u);
      for (const auto& rec : r.body["records"]) seen.push_back(rec["rid"]);
      if (pages) ++*pages;
      since = r.body["next"].get<std::string>();
      if (!r.body["more"].get<bool>()) break;
    }
    if (last) *last = since;
    return seen;
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<Api> api_;
};

// ---- bad and edge input, one row each ----

struct Case {
  const char* name;
  const char* method;
  const char* path;
  std::string body;
  int status;
  const char* error_part;  // a piece of the `error` text, or "" for any text
  bool authed = true;
  const char* content_type = "application/json";
};

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const Case kCases[] = {
    {"no token", "GET", "/api/vault", "", 401, "Sign in", false},
    {"token endpoint: malformed JSON", "POST", "/api/token", "{\"grant_type\":", 400, "JSON",
     false},
    {"token endpoint: not an object", "POST", "/api/token", "[1,2]", 400, "object", false},
    {"token endpoint: wrong type", "POST", "/api/token", R"({"grant_type":5})", 400, "grant_type",
     false},
    {"token endpoint: unknown grant", "POST", "/api/token", R"({"grant_type":"password"})", 400,
     "grant_type", false},
    {"token endpoint: unknown field", "POST", "/api/token",
     R"({"grant_type":"refresh_token","refresh_token":"x","extra":1})", 400, "extra", false},
    {"token endpoint: not JSON content", "POST", "/api/token", "grant_type=refresh_token", 415,
     "JSON", false, "application/x-www-form-urlencoded"},
    {"token endpoint: invalid UTF-8", "POST", "/api/token", "{\"grant_type\":\"\xff\"}", 400,
     "UTF-8", false},
    {"token endpoint: unknown refresh token", "POST", "/api/token",
     R"({"grant_type":"refresh_token","refresh_token":"abc"})", 400, "no longer valid", false},
    {"token endpoint: oversized body", "POST", "/api/token", std::string(5000, ' ') + "{}", 413,
     "too large", false},
    {"vault: second vault", "PUT", "/api/vault",
     R"({"salt":"AAAAAAAAAAAAAAAAAAAAAA","kdf":{"name":"PBKDF2-SHA256","iterations":600000},"check":{"iv":"AAAAAAAAAAAAAAAA","ct":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}})",
     409, "already"},
    {"vault: bad base64url salt", "PUT", "/api/vault",
     R"({"salt":"a+b/","kdf":{"name":"x","iterations":1},"check":{"iv":"AAAAAAAAAAAA","ct":"AAAAAAAAAAAAAAAAAAAAAA"}})",
     400, "salt"},
    {"vault: iterations as text", "PUT", "/api/vault",
     R"({"salt":"AAAAAAAAAAAAAAAAAAAAAA","kdf":{"name":"x","iterations":"600000"},"check":{"iv":"AAAAAAAAAAAA","ct":"AAAAAAAAAAAAAAAAAAAAAA"}})",
     400, "iterations"},
    {"vault: unknown nested field", "PUT", "/api/vault",
     R"({"salt":"AAAAAAAAAAAAAAAAAAAAAA","kdf":{"name":"x","iterations":1,"memory":5},"check":{"iv":"AAAAAAAAAAAA","ct":"AAAAAAAAAAAAAAAAAAAAAA"}})",
     400, "kdf.memory"},
    {"records: not a list", "POST", "/api/records/paper-wick", R"({"records":{}})", 400, "list"},
    {"records: foreign vault", "POST", "/api/records/paper-wick",
     R"({"records":[{"rid":"AAAA","updatedAt":1,"vid":"someone-else","iv":"AAAA","ct":"AAAA"}]})",
     409, ""},
    {"records: bad base64url ct", "POST", "/api/records/paper-wick",
     R"({"records":[{"rid":"AAAA","updatedAt":1,"vid":"{vid}","iv":"AAAA","ct":"not base64!"}]})",
     400, "ct"},
    {"records: fractional updatedAt", "POST", "/api/records/paper-wick",
     R"({"records":[{"rid":"AAAA","updatedAt":1.5,"vid":"{vid}","iv":"AAAA","ct":"AAAA"}]})", 400,
     "updatedAt"},
    {"records: negative updatedAt", "POST", "/api/records/paper-wick",
     R"({"records":[{"rid":"AAAA","updatedAt":-1,"vid":"{vid}","iv":"AAAA","ct":"AAAA"}]})", 400,
     "updatedAt"},
    {"records: unknown record field", "POST", "/api/records/paper-wick",
     R"({"records":[{"rid":"AAAA","updatedAt":1,"vid":"{vid}","iv":"AAAA","ct":"AAAA","note":"x"}]})",
     400, "note"},
    {"records: record not an object", "POST", "/api/records/paper-wick", R"({"records":[7]})", 400,
     "object"},
    {"records: deeply nested", "POST", "/api/records/paper-wick",
     "{\"records\":" + nested(100) + "}", 400, "nested"},
    {"records: bad app id", "POST", "/api/records/Paper%20Wick", R"({"records":[]})", 400, "app"},
    {"records: cursor not a number", "GET", "/api/records/paper-wick?since=abc", "", 400, "since"},
    {"records: negative cursor", "GET", "/api/records/paper-wick?since=-1", "", 400, "since"},
    {"records: cursor with a NUL", "GET", "/api/records/paper-wick?since=1%00", "", 400, "since"},
    {"records: cursor given twice", "GET", "/api/records/paper-wick?since=0&since=5", "", 400,
     "twice"},
    {"records: huge cursor", "GET", "/api/records/paper-wick?since=99999999999999999999999", "",
     400, "since"},
    {"records: zero limit", "GET", "/api/records/paper-wick?limit=0", "", 400, "limit"},
    {"records: limit not a number", "GET", "/api/records/paper-wick?limit=ten", "", 400, "limit"},
    {"settings: over the limit", "PUT", "/api/settings/paper-wick",
     "{\"data\":{\"v\":\"" + std::string(17000, 'a') + "\"}}", 413, "16384"},
    {"settings: missing data", "PUT", "/api/settings/paper-wick", "{}", 400, "data"},
    {"settings: body is a string", "PUT", "/api/settings/paper-wick", "\"data\"", 400, "object"},
    {"unknown API path", "GET", "/api/nothing", "", 404, ""},
    {"records with GET on the vault path", "POST", "/api/vault", "{}", 404, ""},
};

TEST_P(Api_, BadInputTable) {
  start();
  SoftAuthenticator key;
  auto user = new_user(key);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto body = c.body;
    for (auto p = body.find("{vid}"); p != std::string::npos; p = body.find("{vid}"))
      body.replace(p, 5, user.vid);
    httplib::Headers h;
    if (c.authed) h.emplace("Authorization", "Bearer " + user.tokens.access);
    auto r = api_->call(c.method, c.path, body, h, c.content_type);
    EXPECT_EQ(r.status, c.status) << r.text;
    ASSERT_TRUE(r.body.is_object() && r.body.contains("error")) << r.text;
    EXPECT_NE(r.body["error"].get<std::string>().find(c.error_part), std::string::npos)
        << r.body["error"];
  }
  // Nothing of the refused pushes was written.
  EXPECT_TRUE(walk(user).empty());
  EXPECT_EQ(api_->get("/api/settings/paper-wick", user.tokens.access).body["data"], nullptr);
}

TEST_P(Api_, OversizedRecordsBodyIsRefusedBeforeReading) {
  start();
  SoftAuthenticator key;
  auto user = new_user(key);
  Json records = Json::array();
  for (int i = 0; i < 5; ++i) records.push_back(record(rid(i), 1, user.vid, 900 * 1024));
  auto r = push(user, records);
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(r.body.contains("error"));
  auto big = push(user, Json::array({record(rid(1), 1, user.vid, 800 * 1024)}));
  EXPECT_EQ(big.status, 413) << "a ct over 1048576 characters";
  EXPECT_TRUE(walk(user).empty());
}

// ---- sign-in page and the code exchange ----

TEST_P(Api_, AuthorizePageRefusesBadRequests) {
  start();
  struct Row {
    const char* name;
    AuthorizeParams p;
    std::string method = "S256";
  };
  AuthorizeParams base;
  std::vector<Row> rows;
  for (const char* uri :
       {"http://evil.example/callback", "http://localhost:5000/callback",
        "https://127.0.0.1:5000/callback", "http://127.0.0.1:0/callback",
        "http://127.0.0.1:70000/callback", "http://127.0.0.1:5000/callback/",
        "http://127.0.0.1:5000/other", "http://127.0.0.1:5000@evil.example/callback",
        "http://127.0.0.1.evil.example:5000/callback"}) {
    Row r{"redirect", base};
    r.p.redirect_uri = uri;
    rows.push_back(r);
  }
  Row empty_state{"empty state", base};
  empty_state.p.state = "";
  rows.push_back(empty_state);
  Row bad_app{"bad app", base};
  bad_app.p.app = "Paper Wick";
  rows.push_back(bad_app);
  Row other_app{"app this server does not serve", base};
  other_app.p.app = "other-app";
  rows.push_back(other_app);
  Row plain{"plain PKCE", base, "plain"};
  rows.push_back(plain);
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + row.p.redirect_uri);
    auto path = authorize_path(row.p);
    if (row.method != "S256") path.replace(path.find("S256"), 4, row.method);
    auto r = api_->get(path);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.text.find("can't be used"), std::string::npos);
    EXPECT_TRUE(flow_of(r.text).empty()) << "no sign-in may start";
    EXPECT_EQ(r.text.find("evil.example"), std::string::npos) << "no link to the address";
  }
  auto dup = api_->get(authorize_path(base) + "&redirect_uri=http%3A%2F%2Fevil.example%2F");
  EXPECT_EQ(dup.status, 400);

  // A good request shows the device, escaped, and a cancel link with the state.
  AuthorizeParams shown = base;
  shown.device = "<script>alert(1)</script> laptop";
  auto ok = api_->get(authorize_path(shown));
  ASSERT_EQ(ok.status, 200);
  EXPECT_NE(ok.text.find("&lt;script&gt;alert(1)&lt;/script&gt; laptop"), std::string::npos);
  EXPECT_EQ(ok.text.find("<script>alert"), std::string::npos);
  EXPECT_NE(
      ok.text.find("http://127.0.0.1:45678/callback?error=access_denied&amp;state=st4te-value"),
      std::string::npos);
  bool csp = false;
  for (auto& [k, v] : ok.headers)
    csp =
        csp || (k == "Content-Security-Policy" && v.find("script-src 'self'") != std::string::npos);
  EXPECT_TRUE(csp);
}

TEST_P(Api_, AuthorizationCodeRules) {
  start();
  SoftAuthenticator key;
  AuthorizeParams p;
  auto exchange = [&](const std::string& code, const std::string& verifier,
                      const std::string& redirect, const std::string& app) {
    return api_->json("POST", "/api/token",
                      {{"grant_type", "authorization_code"},
                       {"code", code},
                       {"code_verifier", verifier},
                       {"redirect_uri", redirect},
                       {"app", app}});
  };
  auto first = query_of(passkey_redirect(*api_, *server_, key, p, true));
  EXPECT_EQ(first["state"], p.state);
  ASSERT_EQ(first["code"].size(), 43u);

  struct Row {
    const char* name;
    std::string verifier, redirect, app;
  };
  const Row wrong[] = {
      {"wrong verifier", std::string(64, 'w'), p.redirect_uri, p.app},
      {"short verifier", std::string(42, 'v'), p.redirect_uri, p.app},
      {"other redirect", p.verifier, "http://127.0.0.1:45679/callback", p.app},
      {"other app", p.verifier, p.redirect_uri, "other-app"},
  };
  for (const auto& row : wrong) {
    SCOPED_TRACE(row.name);
    // Each try spends a fresh code; the right values then fail too.
    auto q = query_of(passkey_redirect(*api_, *server_, key, p, false));
    auto r = exchange(q["code"], row.verifier, row.redirect, row.app);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.contains("error"));
    EXPECT_EQ(exchange(q["code"], p.verifier, p.redirect_uri, p.app).status, 400);
  }
  auto good = exchange(first["code"], p.verifier, p.redirect_uri, p.app);
  ASSERT_EQ(good.status, 200) << good.text;
  auto t = tokens_of(good.body);
  EXPECT_EQ(t.access.size(), 43u);
  EXPECT_EQ(t.refresh.size(), 43u);
  EXPECT_EQ(t.expires_in, 3600);
  EXPECT_EQ(t.display_name, "Ada");
  auto again = exchange(first["code"], p.verifier, p.redirect_uri, p.app);
  EXPECT_EQ(again.status, 400) << "a code is single-use";

  // Signing in again with the same passkey reaches the same account.
  auto second = sign_in(*api_, *server_, key, false);
  EXPECT_EQ(second.user_id, t.user_id);
}

TEST_P(Api_, RefreshRotationReuseAndLogout) {
  start();
  SoftAuthenticator key;
  auto t = sign_in(*api_, *server_, key, true);
  auto refresh = [&](const std::string& token) {
    return api_->json("POST", "/api/token",
                      {{"grant_type", "refresh_token"}, {"refresh_token", token}});
  };
  auto r1 = refresh(t.refresh);
  ASSERT_EQ(r1.status, 200) << r1.text;
  auto t1 = tokens_of(r1.body);
  EXPECT_NE(t1.refresh, t.refresh);
  EXPECT_EQ(t1.user_id, t.user_id);
  EXPECT_EQ(api_->get("/api/vault", t1.access).status, 200);
  auto r2 = refresh(t1.refresh);
  ASSERT_EQ(r2.status, 200) << r2.text;
  auto t2 = tokens_of(r2.body);

  // An older refresh token comes back after its successor was used: someone
  // else may hold a copy, so the whole sign-in ends.
  auto reuse = refresh(t.refresh);
  EXPECT_EQ(reuse.status, 400);
  EXPECT_TRUE(reuse.body.contains("error"));
  EXPECT_EQ(refresh(t2.refresh).status, 400);
  EXPECT_EQ(api_->get("/api/vault", t2.access).status, 401);

  // A refresh whose answer was lost is sent again with the same token: it
  // is answered once more, and a third time ends the sign-in.
  auto lost = sign_in(*api_, *server_, key, false);
  ASSERT_EQ(refresh(lost.refresh).status, 200);
  auto retried = refresh(lost.refresh);
  ASSERT_EQ(retried.status, 200) << retried.text;
  auto kept = tokens_of(retried.body);
  EXPECT_EQ(api_->get("/api/vault", kept.access).status, 200);
  EXPECT_EQ(refresh(lost.refresh).status, 400);
  EXPECT_EQ(api_->get("/api/vault", kept.access).status, 401);

  // Logout ends a sign-in and nothing else.
  auto a = sign_in(*api_, *server_, key, false);
  auto b = sign_in(*api_, *server_, key, false);
  EXPECT_EQ(api_->json("POST", "/api/logout", Json(Json::value_t::discarded), a.access).status,
            200);
  EXPECT_EQ(api_->get("/api/vault", a.access).status, 401);
  EXPECT_EQ(refresh(a.refresh).status, 400);
  EXPECT_EQ(api_->get("/api/vault", b.access).status, 200);
}

// ---- vault, records, settings ----

TEST_P(Api_, VaultIsCreatedOnce) {
  start();
  SoftAuthenticator key;
  auto user = new_user(key, false);
  auto none = api_->get("/api/vault", user.tokens.access);
  ASSERT_EQ(none.status, 200);
  EXPECT_TRUE(none.body["vault"].is_null());
  auto body = vault_body();
  auto made = api_->json("PUT", "/api/vault", body, user.tokens.access);
  ASSERT_EQ(made.status, 200);
  auto got = api_->get("/api/vault", user.tokens.access).body["vault"];
  EXPECT_EQ(got["id"], made.body["id"]);
  EXPECT_EQ(got["salt"], body["salt"]);
  EXPECT_EQ(got["kdf"], body["kdf"]);
  EXPECT_EQ(got["check"], body["check"]);
  auto second = api_->json("PUT", "/api/vault", vault_body(), user.tokens.access);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(api_->get("/api/vault", user.tokens.access).body["vault"]["salt"], body["salt"]);
}

TEST_P(Api_, CursorWalksSeeEveryRecordOnce) {
  start();
  SoftAuthenticator key;
  auto user = new_user(key);
  const int n = 263;
  for (int i = 0; i < n; i += 25) {
    Json batch = Json::array();
    for (int j = i; j < std::min(n, i + 25); ++j)
      batch.push_back(record(rid(j), 1000 + j, user.vid));
    auto r = push(user, batch);
    ASSERT_EQ(r.status, 200) << r.text;
    for (const auto& res : r.body["results"]) EXPECT_EQ(res["status"], "ok");
  }
  for (int limit : {50, 7, 1000}) {
    SCOPED_TRACE(limit);
    std::string last;
    int pages = 0;
    auto seen = walk(user, "0", limit, &last, &pages);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), static_cast<std::size_t>(n));
    int per_page = std::min(limit, 50);
    EXPECT_EQ(pages, (n + per_page - 1) / per_page);
    // At the end the cursor stays put and nothing more comes.
    auto end = api_->get("/api/records/paper-wick?since=" + last, user.tokens.access);
    EXPECT_TRUE(end.body["records"].empty());
    EXPECT_EQ(end.body["next"], last);
    EXPECT_FALSE(end.body["more"].get<bool>());
  }
  // A changed record moves past every earlier cursor.
  std::string last;
  walk(user, "0", 50, &last);
  ASSERT_EQ(push(user, Json::array({record(rid(3), 5000, user.vid)})).status, 200);
  auto after = walk(user, last);
  EXPECT_EQ(after, std::vector<std::string>{rid(3)});
  EXPECT_EQ(walk(user).size(), static_cast<std::size_t>(n));
  // The probe the program sends first.
  auto probe = api_->get("/api/records/paper-wick?since=0&limit=1", user.tokens.access);
  EXPECT_EQ(probe.body["records"].size(), 1u);
  EXPECT_TRUE(probe.body["more"].get<bool>());
  // Only the configured apps keep records.
  EXPECT_EQ(api_->get("/api/records/other-app?since=0", user.tokens.access).status, 400);
}

TEST_P(Api_, StaleRuleAndForeignVault) {
  start();
  SoftAuthenticator key;
  auto user = new_user(key);
  ASSERT_EQ(push(user, Json::array({record(rid(1), 200, user.vid)})).status, 200);
  auto r = push(user, Json::array({record(rid(1), 100, user.vid), record(rid(2), 50, user.vid),
                                   record(rid(1), 200, user.vid)}));
  ASSERT_EQ(r.status, 200) << r.text;
  ASSERT_EQ(r.body["results"].size(), 3u);
  EXPECT_EQ(r.body["results"][0], (Json{{"rid", rid(1)}, {"status", "stale"}}));
  EXPECT_EQ(r.body["results"][1]["status"], "ok");
  EXPECT_EQ(r.body["results"][2]["status"], "ok") << "an equal time is accepted";
  auto page = api_->get("/api/records/paper-wick?since=0", user.tokens.access);
  for (const auto& rec : page.body["records"])
    if (rec["rid"] == rid(1)) {
      EXPECT_EQ(rec["updatedAt"], 200);
    }

  // One record of another vault refuses the whole batch.
  auto mixed =
      push(user, Json::array({record(rid(3), 1, user.vid), record(rid(4), 1, "old-vault")}));
  EXPECT_EQ(mixed.status, 409);
  EXPECT_TRUE(mixed.body.contains("error"));
  EXPECT_EQ(walk(user).size(), 2u);

  // Another account never sees these records, and cannot write with this vid.
  SoftAuthenticator other_key;
  auto other = new_user(other_key);
  EXPECT_TRUE(walk(other).empty());
  EXPECT_EQ(push(other, Json::array({record(rid(9), 1, user.vid)})).status, 409);
}

TEST_P(Api_, QuotaRefusesTheBatchThatWouldPassIt) {
  start({"--quota", "20K", "--token-rate", "1000", "--signin-rate", "1000"});
  SoftAuthenticator key;
  auto user = new_user(key);
  int accepted = 0;
  Response last;
  for (int batch = 0; batch < 20; ++batch) {
    Json records = Json::array();
    for (int j = 0; j < 5; ++j) records.push_back(record(rid(batch * 5 + j), 1, user.vid, 600));
    last = push(user, records);
    if (last.status != 200) break;
    accepted += 5;
  }
  EXPECT_EQ(last.status, 413);
  EXPECT_NE(last.body.value("error", "").find("storage limit"), std::string::npos);
  EXPECT_GT(accepted, 0);
  EXPECT_EQ(walk(user).size(), static_cast<std::size_t>(accepted));
  // Replacing records with smaller ones is still allowed.
  auto shrink = push(user, Json::array({record(rid(0), 2, user.vid, 10)}));
  EXPECT_EQ(shrink.status, 200);
}

TEST_P(Api_, SettingsCountAgainstTheQuota) {
  start({"--quota", "20K", "--token-rate", "1000", "--signin-rate", "1000"});
  SoftAuthenticator key;
  auto user = new_user(key);
  auto settings = [&](const Json& data) {
    return api_->json("PUT", "/api/settings/paper-wick", {{"data", data}}, user.tokens.access);
  };
  Json blob = {{"v", 1}, {"ct", std::string(16000, 'A')}};
  ASSERT_EQ(settings(blob).status, 200);
  Json batch = Json::array();
  for (int j = 0; j < 5; ++j) batch.push_back(record(rid(j), 1, user.vid, 600));
  auto full = push(user, batch);
  EXPECT_EQ(full.status, 413) << "16000 bytes of settings and 5000 of records pass 20K";
  EXPECT_TRUE(walk(user).empty());
  // Replacing settings counts the difference; removing them frees the room.
  EXPECT_EQ(settings(blob).status, 200);
  ASSERT_EQ(settings(nullptr).status, 200);
  EXPECT_EQ(push(user, batch).status, 200);
  auto refused = settings(blob);
  EXPECT_EQ(refused.status, 413);
  EXPECT_NE(refused.body.value("error", "").find("storage limit"), std::string::npos);
  EXPECT_TRUE(api_->get("/api/settings/paper-wick", user.tokens.access).body["data"].is_null());
}

TEST_P(Api_, SettingsKeepOneBlobPerApp) {
  auto args = kRelaxed;
  for (const char* app : {"paper-wick", "other-app"}) args.insert(args.end(), {"--app", app});
  start(args);
  SoftAuthenticator key;
  auto user = new_user(key);
  EXPECT_TRUE(api_->get("/api/settings/paper-wick", user.tokens.access).body["data"].is_null());
  Json blob = {{"v", 1}, {"vid", user.vid}, {"iv", "AAAA"}, {"ct", std::string(16000, 'A')}};
  ASSERT_EQ(
      api_->json("PUT", "/api/settings/paper-wick", {{"data", blob}}, user.tokens.access).status,
      200);
  EXPECT_EQ(api_->get("/api/settings/paper-wick", user.tokens.access).body["data"], blob);
  EXPECT_TRUE(api_->get("/api/settings/other-app", user.tokens.access).body["data"].is_null());
  EXPECT_EQ(api_->get("/api/settings/third-app", user.tokens.access).status, 400);
  auto unknown = api_->json("PUT", "/api/settings/third-app", {{"data", blob}}, user.tokens.access);
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body["error"], "Unknown app");
}

// ---- the live feed ----

TEST_P(Api_, WaitingPullWakesOnItsOwnAccountsPush) {
  auto args = kRelaxed;
  for (const char* app : {"paper-wick", "other-app"}) args.insert(args.end(), {"--app", app});
  auto& server = start(args);
  SoftAuthenticator key, other_key;
  auto user = new_user(key);
  auto other = new_user(other_key);
  std::string cursor;
  walk(user, "0", 50, &cursor);
  auto wait_path = [&](const std::string& app, int seconds, std::string since = "") {
    if (since.empty()) since = cursor;
    return "/api/records/" + app + "?since=" + form_encode(since) +
           "&wait=" + std::to_string(seconds);
  };
  auto waiting = [&](const std::string& path) {
    return std::async(std::launch::async, [&server, path, token = user.tokens.access] {
      auto cli = server.client();
      auto r = cli->Get(path, {{"Authorization", "Bearer " + token}});
      return r ? Json::parse(r->body, nullptr, false) : Json();
    });
  };

  // Pushes of another account, or of this account to another app, leave a
  // waiter waiting until its time is up; it then answers an empty pull.
  auto idle = waiting(wait_path("paper-wick", 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(push(other, Json::array({record(rid(1), 1, other.vid)})).status, 200);
  ASSERT_EQ(
      api_->json("POST", "/api/records/other-app",
                 {{"records", Json::array({record(rid(2), 1, user.vid)})}}, user.tokens.access)
          .status,
      200);
  auto empty = idle.get();
  EXPECT_EQ(empty["records"], Json::array());
  EXPECT_EQ(empty["next"], cursor);
  EXPECT_EQ(empty["more"], false);
  EXPECT_EQ(empty["live"], true);

  // A push of its own account and app answers it with the new record.
  auto woken = waiting(wait_path("paper-wick", 30));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto pushed = push(user, Json::array({record(rid(3), 1, user.vid)}));
  ASSERT_EQ(pushed.status, 200);
  EXPECT_EQ(pushed.body["live"], true);
  auto got = woken.get();
  ASSERT_EQ(got["records"].size(), 1u) << got.dump();
  EXPECT_EQ(got["records"][0]["rid"], rid(3));
  EXPECT_EQ(got["live"], true);

  // With records already newer than the cursor the answer does not wait.
  auto at_once = api_->get(wait_path("paper-wick", 60, "0"), user.tokens.access);
  EXPECT_EQ(at_once.body["records"].size(), 1u);
}

// Waiters woken by one push share a read only with those asking for the
// same page; each answer is byte for byte what its own pull gives.
TEST_P(Api_, WokenWaitersAnswerAsTheirOwnPullWould) {
  auto& server = start();
  SoftAuthenticator key;
  auto user = new_user(key);
  ASSERT_EQ(push(user, Json::array({record(rid(1), 1, user.vid)})).status, 200);
  std::string cursor;
  walk(user, "0", 50, &cursor);
  auto numeric = cursor.substr(0, cursor.find('.'));
  std::vector<std::string> queries = {"since=" + form_encode(cursor),
                                      "since=" + form_encode(cursor),
                                      "since=" + form_encode(cursor) + "&limit=1",
                                      "since=" + numeric, "since=" + numeric + "&limit=2"};
  std::vector<std::future<std::string>> waiters;
  for (const auto& q : queries)
    waiters.push_back(std::async(std::launch::async, [&server, q, token = user.tokens.access] {
      auto r = server.client()->Get("/api/records/paper-wick?" + q + "&wait=30",
                                    {{"Authorization", "Bearer " + token}});
      return r ? r->body : std::string();
    }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(push(user, Json::array({record(rid(2), 2, user.vid), record(rid(3), 3, user.vid),
                                    record(rid(4), 4, user.vid)}))
                .status,
            200);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    auto woken = waiters[i].get();
    EXPECT_EQ(woken, api_->get("/api/records/paper-wick?" + queries[i], user.tokens.access).text);
    EXPECT_FALSE(Json::parse(woken, nullptr, false)["records"].empty());
  }
}

TEST_P(Api_, WaitParameterIsChecked) {
  start();
  SoftAuthenticator key;
  auto user = new_user(key);
  ASSERT_EQ(push(user, Json::array({record(rid(1), 1, user.vid)})).status, 200);
  for (const char* bad : {"abc", "-1", "", "1.5", "0x10", "5&wait=6"}) {
    SCOPED_TRACE(bad);
    auto r =
        api_->get(std::string("/api/records/paper-wick?since=0&wait=") + bad, user.tokens.access);
    EXPECT_EQ(r.status, 400) << r.text;
    EXPECT_TRUE(r.body.contains("error"));
  }
  // A longer wait is cut to 60 s; here a record is waiting, so it answers now.
  for (const char* good : {"0", "60", "61", "99999999999999999999"}) {
    SCOPED_TRACE(good);
    auto r =
        api_->get(std::string("/api/records/paper-wick?since=0&wait=") + good, user.tokens.access);
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["records"].size(), 1u);
  }
}

// A database put back from an older copy: a computer's cursor counts changes
// it no longer holds, even once new pushes take the sequence past it.
TEST_P(Api_, RestoredDatabaseAnswersCursorAhead) {
  if (GetParam() != "sqlite") GTEST_SKIP() << "restored by copying the SQLite file";
  start();
  SoftAuthenticator key;
  auto user = new_user(key);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(push(user, Json::array({record(rid(i), 1, user.vid)})).status, 200);
  server_->stop();
  auto db = dir_.path() + "/paperwick.db";
  std::filesystem::copy_file(db, dir_.path() + "/backup.db");

  start();
  for (int i = 3; i < 6; ++i)
    ASSERT_EQ(push(user, Json::array({record(rid(i), 1, user.vid)})).status, 200);
  std::string cursor;
  EXPECT_EQ(walk(user, "0", 50, &cursor).size(), 6u);
  // A restart alone keeps every cursor good.
  start();
  auto same = api_->get("/api/records/paper-wick?since=" + form_encode(cursor), user.tokens.access);
  EXPECT_EQ(same.status, 200) << same.text;
  EXPECT_TRUE(same.body["records"].empty());
  server_->stop();

  std::filesystem::copy_file(dir_.path() + "/backup.db", db,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(db + "-wal");
  std::filesystem::remove(db + "-shm");
  start();
  auto expect_ahead = [&](const std::string& since) {
    auto r = api_->get("/api/records/paper-wick?since=" + form_encode(since) + "&wait=5",
                       user.tokens.access);
    EXPECT_EQ(r.status, 410) << r.text;
    EXPECT_EQ(r.body, (Json{{"error",
                             "The sync service no longer has the changes this computer received "
                             "last; it may have been restored from a backup."},
                            {"code", "cursor-ahead"}}));
  };
  expect_ahead(cursor);
  expect_ahead("6");  // a plain numeric cursor, as programs hold from before
  for (int i = 10; i < 15; ++i)
    ASSERT_EQ(push(user, Json::array({record(rid(i), 1, user.vid)})).status, 200);
  expect_ahead(cursor);
  // From the start, the restored records and the new ones are all there.
  EXPECT_EQ(walk(user).size(), 8u);
}

// ---- the edges of a public service ----

// A raw loopback connection, for requests no well-behaved client sends.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  // Closes with a reset instead of an orderly close.
  void reset() {
    linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }
  bool send_text(const std::string& text) {
    return fd_ >= 0 &&
           ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // What the server sent within the time, up to its close.
  std::string receive(int timeout_ms) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (fd_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      until - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
      if (out.find("\r\n\r\n") != std::string::npos && out.find("\"}") != std::string::npos) break;
    }
    return out;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// Many connections sending a request head a byte at a time hold no thread:
// the health check answers meanwhile, and the head deadline ends them.
TEST_P(Api_, SlowSendersDoNotStopTheService) {
  auto& server = start({"--per-address", "1000", "--head-timeout", "3", "--token-rate", "100000"});
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 70; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(slow.back()->send_text("GET /health HTTP/1.1\r\n"));
  }
  std::atomic<bool> go{true};
  std::thread trickle([&] {
    for (int round = 0; go && round < 100; ++round) {
      for (auto& c : slow) c->send_text("X");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto cli = server.client();
  cli->set_read_timeout(2, 0);
  auto health = cli->Get("/health");
  ASSERT_TRUE(health) << "no answer while 70 clients trickle";
  EXPECT_EQ(health->status, 200);
  // Past the head deadline each slow sender is cut off.
  auto answer = slow[0]->receive(8000);
  go = false;
  trickle.join();
  EXPECT_TRUE(slow[0]->closed()) << "still open after the head deadline";
  EXPECT_EQ(answer.find("200"), std::string::npos) << answer;
}

TEST_P(Api_, ChunkedBodyOverTheLimitIsRefusedWhileArriving) {
  auto& server = start();
  RawConnection c(server.port());
  ASSERT_TRUE(
      c.send_text("POST /api/token HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n"));
  // 8 KB of a body that would go on for ever; the limit here is 4 KB.
  std::string chunk = "400\r\n" + std::string(1024, ' ') + "\r\n";
  for (int i = 0; i < 8; ++i) c.send_text(chunk);
  auto answer = c.receive(5000);
  EXPECT_NE(answer.find("HTTP/1.1 413"), std::string::npos) << answer;
  EXPECT_NE(answer.find("too large"), std::string::npos) << answer;
}

TEST_P(Api_, ConnectionCapsAnswer503) {
  auto& server = start({"--per-address", "3", "--token-rate", "100000", "--signin-rate", "100000"});
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawConnection>(server.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RawConnection fourth(server.port());
  auto refused = fourth.receive(3000);
  EXPECT_NE(refused.find("503"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Too many connections"), std::string::npos) << refused;
  held.pop_back();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RawConnection again(server.port());
  ASSERT_TRUE(again.send_text("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(again.receive(3000).find("HTTP/1.1 200"), std::string::npos);
}

// Pulls whose clients hang up while they wait let go of their connections
// at once, not when the wait would have ended: with the per-address cap
// full of waiters, as many new connections are let in soon after they
// close (by an orderly close or a reset).
TEST_P(Api_, WaitersThatHangUpAreLetGoAtOnce) {
  constexpr int kWaiters = 30;
  auto& server = start({"--per-address", std::to_string(kWaiters), "--token-rate", "100000",
                        "--signin-rate", "100000"});
  SoftAuthenticator key;
  auto user = new_user(key);
  std::string cursor;
  walk(user, "0", 50, &cursor);
  api_.reset();  // its kept-alive connection would take a place
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto pull = "GET /api/records/paper-wick?since=" + form_encode(cursor) +
              "&wait=60 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + user.tokens.access +
              "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(waiters.back()->send_text(pull));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (auto& w : waiters) ASSERT_EQ(w->receive(1), "") << "a pull answered instead of waiting";
  RawConnection over(server.port());
  ASSERT_NE(over.receive(3000).find("503"), std::string::npos) << "the waiters fill the cap";

  for (std::size_t i = 0; i < waiters.size(); ++i)
    if (i % 2) waiters[i]->reset();
  waiters.clear();
  // A generous time, well short of the minute the pulls asked to wait.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int answered = 0;
  while (answered < kWaiters && std::chrono::steady_clock::now() < until) {
    std::vector<std::unique_ptr<RawConnection>> fresh;
    answered = 0;
    for (int i = 0; i < kWaiters; ++i) {
      fresh.push_back(std::make_unique<RawConnection>(server.port()));
      fresh.back()->send_text("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (auto& c : fresh) answered += c->receive(3000).find("HTTP/1.1 200") != std::string::npos;
    if (answered < kWaiters) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(answered, kWaiters) << "connections of waiters that hung up are still counted";
}

// Behind a trusted proxy the rate limit counts the client the proxy saw, not
// what the client wrote into X-Forwarded-For itself.
TEST_P(Api_, RateLimitsKeyOnTheClientBehindTrustedProxies) {
  start({"--token-rate", "2", "--trusted-proxy", "127.0.0.1", "--trusted-proxy", "10.0.0.0/8"});
  auto token_call = [&](const std::string& forwarded) {
    return api_
        ->call("POST", "/api/token", R"({"grant_type":"refresh_token","refresh_token":"x"})",
               {{"X-Forwarded-For", forwarded}})
        .status;
  };
  EXPECT_EQ(token_call("203.0.113.5"), 400);
  EXPECT_EQ(token_call("198.51.100.1, 203.0.113.5"), 400);
  // A third call from 203.0.113.5, whatever it claims to the left and
  // through another trusted proxy, is over its rate.
  EXPECT_EQ(token_call("1.2.3.4, 203.0.113.5, 10.1.2.3"), 429);
  EXPECT_EQ(token_call("203.0.113.6"), 400) << "another client has its own bucket";
  // IPv6 clients count by their /64.
  EXPECT_EQ(token_call("2001:db8:1:2::1"), 400);
  EXPECT_EQ(token_call("2001:db8:1:2::ffff"), 400);
  EXPECT_EQ(token_call("2001:db8:1:2:aaaa::1"), 429);
  EXPECT_EQ(token_call("2001:db8:1:3::1"), 400);
}

// ---- CORS, rate limits, logs, shutdown ----

TEST_P(Api_, CorsOnlyForTheProgramAndOwnPages) {
  auto& server = start();
  SoftAuthenticator key;
  auto user = new_user(key);
  auto header = [](const Response& r, const std::string& name) {
    for (auto& [k, v] : r.headers)
      if (k == name) return v;
    return std::string();
  };
  for (const std::string& origin : {std::string("paperwick://app"), server.origin()}) {
    SCOPED_TRACE(origin);
    auto pre = api_->call("OPTIONS", "/api/records/paper-wick", "",
                          {{"Origin", origin},
                           {"Access-Control-Request-Method", "POST"},
                           {"Access-Control-Request-Headers", "authorization,content-type"}});
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(header(pre, "Access-Control-Allow-Origin"), origin);
    EXPECT_NE(header(pre, "Access-Control-Allow-Headers").find("authorization"), std::string::npos);
    auto get = api_->call("GET", "/api/vault", "",
                          {{"Origin", origin}, {"Authorization", "Bearer " + user.tokens.access}});
    EXPECT_EQ(header(get, "Access-Control-Allow-Origin"), origin);
  }
  for (const char* origin : {"https://evil.example", "null", "paperwick://app.evil"}) {
    SCOPED_TRACE(origin);
    auto pre = api_->call("OPTIONS", "/api/vault", "", {{"Origin", origin}});
    EXPECT_EQ(pre.status, 403);
    EXPECT_EQ(header(pre, "Access-Control-Allow-Origin"), "");
    auto get = api_->call("GET", "/api/vault", "",
                          {{"Origin", origin}, {"Authorization", "Bearer " + user.tokens.access}});
    EXPECT_EQ(header(get, "Access-Control-Allow-Origin"), "");
  }
  // The pages' own calls refuse other origins.
  auto page = api_->get(authorize_path({}));
  auto flow = flow_of(page.text);
  auto foreign = api_->call("POST", "/app/webauthn/login/options", Json{{"flow", flow}}.dump(),
                            {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
}

TEST_P(Api_, RateLimitAnswers429) {
  start({"--token-rate", "5"});
  int limited = 0;
  for (int i = 0; i < 8; ++i) {
    auto r = api_->json("POST", "/api/token",
                        {{"grant_type", "refresh_token"}, {"refresh_token", "nope"}});
    if (r.status == 429) {
      ++limited;
      EXPECT_TRUE(r.body.contains("error"));
    } else {
      EXPECT_EQ(r.status, 400);
    }
  }
  EXPECT_EQ(limited, 3);
}

TEST_P(Api_, LogHasOneLinePerRequestAndNoSecrets) {
  auto& server = start();
  SoftAuthenticator key;
  AuthorizeParams p;
  auto t = sign_in(*api_, server, key, true, p);
  api_->json("POST", "/api/token", {{"grant_type", "refresh_token"}, {"refresh_token", t.refresh}});
  api_->get("/api/vault", t.access);
  server.stop();
  auto log = server.log();
  for (const auto& secret : {t.access, t.refresh, p.verifier, p.state, challenge_of(p.verifier)})
    EXPECT_EQ(log.find(secret), std::string::npos) << "secret in the log";
  EXPECT_NE(log.find("POST /api/token 200"), std::string::npos);
  EXPECT_NE(log.find("GET /app/authorize 200"), std::string::npos);
  EXPECT_EQ(log.find("?"), std::string::npos) << "no query strings";
}

TEST_P(Api_, SigtermLosesNoAcknowledgedWrite) {
  auto& server = start();
  SoftAuthenticator key;
  auto user = new_user(key);
  std::atomic<int> acknowledged{0};
  std::atomic<bool> go{true};
  std::thread pusher([&] {
    auto cli = server.client();
    httplib::Headers h{{"Authorization", "Bearer " + user.tokens.access}};
    for (int b = 0; go && b < 400; ++b) {
      Json batch = Json::array();
      for (int j = 0; j < 25; ++j) batch.push_back(record(rid(b * 25 + j), 1, user.vid, 100));
      auto r = cli->Post("/api/records/paper-wick", h, Json{{"records", batch}}.dump(),
                         "application/json");
      if (!r || r->status != 200) break;
      acknowledged = (b + 1) * 25;
    }
  });
  while (acknowledged < 100) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int code = server.stop();
  go = false;
  pusher.join();
  EXPECT_EQ(code, 0);
  start();
  EXPECT_GE(walk(user).size(), static_cast<std::size_t>(acknowledged.load()));
}

// ---- load: many devices at once ----

// 50 devices in 5 accounts push and pull at the same time. Afterwards each
// account holds every pushed record exactly once, and each device's own
// cursor walk, taken in steps while the others were writing, saw every
// record of its account exactly once.
TEST_P(Api_, FiftyDevicesPushAndPullAtOnce) {
  auto& server = start();
  constexpr int kAccounts = 5, kDevicesPerAccount = 10, kRecords = 200, kBatch = 25;
  struct Device {
    int account;
    std::string token, vid;
    std::vector<std::string> seen;
    std::string error;
  };
  std::vector<Device> devices;
  for (int a = 0; a < kAccounts; ++a) {
    SoftAuthenticator key;
    auto first = new_user(key);
    devices.push_back({a, first.tokens.access, first.vid, {}, {}});
    for (int d = 1; d < kDevicesPerAccount; ++d)
      devices.push_back({a, sign_in(*api_, server, key, false).access, first.vid, {}, {}});
  }
  std::atomic<int> pushing{static_cast<int>(devices.size())};
  auto run = [&](int index) {
    auto& dev = devices[index];
    auto cli = server.client();
    httplib::Headers h{{"Authorization", "Bearer " + dev.token}};
    std::string cursor = "0";
    auto pull_all = [&] {
      for (int guard = 0; guard < 1000; ++guard) {
        auto path = "/api/records/paper-wick?since=" + cursor + "&limit=50";
        auto r = cli->Get(path, h);
        for (int retry = 0; !r && retry < 3; ++retry) r = cli->Get(path, h);
        if (!r || r->status != 200) {
          dev.error = "pull failed: " + (r ? r->body : httplib::to_string(r.error()));
          return;
        }
        auto body = Json::parse(r->body);
        for (const auto& rec : body["records"]) dev.seen.push_back(rec["rid"]);
        cursor = body["next"].get<std::string>();
        if (!body["more"].get<bool>()) return;
      }
    };
    for (int b = 0; b < kRecords / kBatch && dev.error.empty(); ++b) {
      Json batch = Json::array();
      for (int j = 0; j < kBatch; ++j)
        batch.push_back(record(rid(index * 1000 + b * kBatch + j), 1, dev.vid, 300));
      auto body = Json{{"records", batch}}.dump();
      auto r = cli->Post("/api/records/paper-wick", h, body, "application/json");
      // A kept-alive connection the server closed as idle just as the request
      // went out fails in transport; a client sends the push again.
      for (int retry = 0; !r && retry < 3; ++retry)
        r = cli->Post("/api/records/paper-wick", h, body, "application/json");
      if (!r || r->status != 200)
        dev.error = "push failed: " + (r ? r->body : httplib::to_string(r.error()));
      pull_all();
    }
    --pushing;
    while (pushing > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pull_all();
  };
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < devices.size(); ++i) threads.emplace_back(run, static_cast<int>(i));
  for (auto& t : threads) t.join();
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("50 devices, %d records each: %.2f s on %s\n", kRecords, seconds, GetParam().c_str());

  for (int a = 0; a < kAccounts; ++a) {
    std::set<std::string> expected;
    for (std::size_t i = 0; i < devices.size(); ++i)
      if (devices[i].account == a)
        for (int r = 0; r < kRecords; ++r) expected.insert(rid(static_cast<int>(i) * 1000 + r));
    for (const auto& dev : devices) {
      if (dev.account != a) continue;
      EXPECT_EQ(dev.error, "");
      EXPECT_EQ(dev.seen.size(), expected.size()) << "a record seen twice or missed";
      EXPECT_EQ(std::set<std::string>(dev.seen.begin(), dev.seen.end()), expected);
    }
  }
}

// ---- the account page ----

TEST_P(Api_, AccountPageSignsOutComputersResetsSyncAndDeletes) {
  auto& server = start();
  SoftAuthenticator key;
  auto user = new_user(key);
  auto desk = sign_in(*api_, server, key, false, [] {
    AuthorizeParams p;
    p.device = "Desk <PC>";
    return p;
  }());
  ASSERT_EQ(push(user, Json::array({record(rid(1), 1, user.vid)})).status, 200);

  // Signed out, the page offers the passkey sign-in.
  auto page = api_->get("/");
  ASSERT_EQ(page.status, 200);
  auto flow = flow_of(page.text);
  ASSERT_FALSE(flow.empty());
  auto done = passkey_login(*api_, server, key, flow);
  ASSERT_EQ(done.status, 200) << done.text;
  auto cookie = cookie_of(done);
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(api_->get("/api/vault", "").status, 401) << "the page session is no API token";

  auto account = api_->call("GET", "/", "", {{"Cookie", cookie}});
  EXPECT_NE(account.text.find("Desk &lt;PC&gt;"), std::string::npos);
  EXPECT_NE(account.text.find("Reset encrypted sync"), std::string::npos);
  EXPECT_NE(account.text.find("Delete account"), std::string::npos);

  // Actions need the page's origin as well as the cookie.
  auto forged = api_->call("POST", "/account/api/reset-sync", "{}",
                           {{"Cookie", cookie}, {"Origin", "https://evil.example"}});
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(api_->page_post("/account/api/reset-sync", Json::object()).status, 401);

  // "Sign out" one computer.
  auto overview = api_->call("GET", "/", "", {{"Cookie", cookie}}).text;
  EXPECT_EQ(api_->get("/api/vault", desk.access).status, 200);
  auto desk_id = [&] {
    auto pos = overview.find("Desk &lt;PC&gt;");
    auto id_pos = overview.find("data-id=\"", pos) + 9;
    return overview.substr(id_pos, overview.find('"', id_pos) - id_pos);
  }();
  EXPECT_EQ(api_->page_post("/account/api/signins/revoke", {{"id", desk_id}}, cookie).status, 200);
  EXPECT_EQ(api_->get("/api/vault", desk.access).status, 401);
  EXPECT_EQ(api_->get("/api/vault", user.tokens.access).status, 200);
  EXPECT_EQ(api_->page_post("/account/api/signins/revoke", {{"id", "not-mine"}}, cookie).status,
            404);

  // The page confirms a destructive action with this account's passkey only.
  auto confirm_flow = flow_of(account.text);
  ASSERT_FALSE(confirm_flow.empty());
  SoftAuthenticator stranger;
  sign_in(*api_, server, stranger, true);
  auto mixed = passkey_login(*api_, server, stranger, confirm_flow);
  EXPECT_EQ(mixed.status, 400);
  EXPECT_NE(mixed.body.value("error", "").find("another account"), std::string::npos);

  // Reset encrypted sync: vault and records go, the old vid is refused.
  EXPECT_EQ(api_->page_post("/account/api/reset-sync", Json::object(), cookie).status, 200);
  EXPECT_TRUE(api_->get("/api/vault", user.tokens.access).body["vault"].is_null());
  EXPECT_TRUE(walk(user).empty());
  EXPECT_EQ(push(user, Json::array({record(rid(2), 1, user.vid)})).status, 409);

  // Signing out of the page expires the cookie; a second page session ends
  // on its own.
  auto other_session = cookie_of(passkey_login(*api_, server, key, flow_of(api_->get("/").text)));
  auto out = api_->page_post("/account/api/logout", Json::object(), other_session);
  EXPECT_EQ(out.status, 200);
  std::string expired;
  for (auto& [k, v] : out.headers)
    if (k == "Set-Cookie") expired = v;
  EXPECT_NE(expired.find("Max-Age=0"), std::string::npos) << expired;
  EXPECT_EQ(api_->call("GET", "/", "", {{"Cookie", other_session}}).text.find("Delete account"),
            std::string::npos);

  // Delete account: every token and the passkey stop working.
  EXPECT_EQ(api_->page_post("/account/api/delete", Json::object(), cookie).status, 200);
  EXPECT_EQ(api_->get("/api/vault", user.tokens.access).status, 401);
  EXPECT_EQ(api_->call("GET", "/", "", {{"Cookie", cookie}}).text.find("Delete account"),
            std::string::npos);
  auto refused = passkey_login(*api_, server, key, flow_of(api_->get(authorize_path({})).text));
  EXPECT_EQ(refused.status, 400);
}

// ---- who may sign up, and how sure a passkey check is ----

TEST_P(Api_, SignupsClosedOrByInvitation) {
  auto with = [](std::vector<std::string> extra) {
    auto args = kRelaxed;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  SoftAuthenticator member;
  start();
  sign_in(*api_, *server_, member, true);

  // Closed: no sign-up on either page, and none through the API; existing
  // accounts still sign in.
  start(with({"--signups", "closed"}));
  for (const auto& path : {authorize_path({}), std::string("/")}) {
    SCOPED_TRACE(path);
    auto page = api_->get(path);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.text.find("Create an account"), std::string::npos);
    EXPECT_NE(page.text.find("Sign in with a passkey"), std::string::npos);
  }
  auto flow = flow_of(api_->get(authorize_path({})).text);
  auto closed =
      api_->page_post("/app/webauthn/register/options", {{"flow", flow}, {"name", "Eve"}});
  EXPECT_EQ(closed.status, 403);
  EXPECT_NE(closed.body.value("error", "").find("does not take new accounts"), std::string::npos);
  EXPECT_FALSE(sign_in(*api_, *server_, member, false).access.empty());

  // By invitation: the page asks for the code; each code opens one account.
  start(with({"--signups", "invite"}));
  EXPECT_NE(api_->get("/").text.find("Invitation code"), std::string::npos);
  auto code = make_invite(backend_url(GetParam(), dir_.path()));
  ASSERT_EQ(code.size(), 22u) << code;
  struct Row {
    const char* name;
    std::string invite;
    int status;
  };
  const Row refused[] = {
      {"no code", "", 403},
      {"wrong code", "AAAAAAAAAAAAAAAAAAAAAA", 403},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    auto f = flow_of(api_->get(authorize_path({})).text);
    Json ask = {{"flow", f}, {"name", "Eve"}};
    if (!row.invite.empty()) ask["invite"] = row.invite;
    auto r = api_->page_post("/app/webauthn/register/options", ask);
    EXPECT_EQ(r.status, row.status);
    EXPECT_TRUE(r.body.contains("error"));
  }
  SoftAuthenticator guest;
  auto redirect = passkey_redirect(*api_, *server_, guest, {}, true, "Guest", " " + code + " ");
  EXPECT_FALSE(query_of(redirect)["code"].empty());
  SoftAuthenticator second;
  auto f = flow_of(api_->get(authorize_path({})).text);
  auto again = api_->page_post("/app/webauthn/register/options",
                               {{"flow", f}, {"name", "Eve"}, {"invite", code}});
  EXPECT_EQ(again.status, 403) << "a code is used once";
  EXPECT_NE(again.body.value("error", "").find("used already"), std::string::npos);
}

// Sign-in asks for user verification and refuses an answer without it; a
// challenge is spent by the first answer, good or bad.
TEST_P(Api_, PasskeyChecksNeedUserVerificationAndSpendTheChallenge) {
  auto& server = start();
  SoftAuthenticator key;
  auto flow = flow_of(api_->get(authorize_path({})).text);
  auto opts = api_->page_post("/app/webauthn/register/options", {{"flow", flow}, {"name", "Ada"}});
  const auto& pk = opts.body["publicKey"];
  EXPECT_EQ(pk["authenticatorSelection"]["userVerification"], "required");
  auto register_with = [&](const Tamper& t) {
    auto made = key.create(pk["challenge"], server.origin(), "localhost", pk["user"]["id"], t);
    return api_->page_post("/app/webauthn/register/verify", attestation_answer(flow, made));
  };
  auto no_uv = register_with({.no_user_verified = true});
  EXPECT_EQ(no_uv.status, 400);
  EXPECT_NE(no_uv.body.value("error", "").find("verify you"), std::string::npos);
  auto retry = register_with({});
  EXPECT_EQ(retry.status, 400) << "the challenge was spent by the failed answer";
  EXPECT_NE(retry.body.value("error", "").find("No passkey request"), std::string::npos);

  sign_in(*api_, server, key, true);
  auto login = flow_of(api_->get(authorize_path({})).text);
  auto lopts = api_->page_post("/app/webauthn/login/options", {{"flow", login}});
  EXPECT_EQ(lopts.body["publicKey"]["userVerification"], "required");
  auto assert_with = [&](const Tamper& t) {
    auto made = key.get(lopts.body["publicKey"]["challenge"], server.origin(), "localhost", t);
    return api_->page_post("/app/webauthn/login/verify", assertion_answer(login, made));
  };
  EXPECT_EQ(assert_with({.no_user_verified = true}).status, 400);
  EXPECT_EQ(assert_with({.bad_signature = true}).status, 400);
  EXPECT_EQ(assert_with({}).status, 400);
}

INSTANTIATE_TEST_SUITE_P(Backends, Api_, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace pws::testing
