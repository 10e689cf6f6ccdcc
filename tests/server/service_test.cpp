// Rules that need a clock the HTTP tests cannot wait for.
#include "service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "harness.h"
#include "input.h"
#include "util.h"

namespace pws {
namespace {

// The kind of a rule's failure, or nullopt when it succeeded.
std::optional<Fault> fault(const Reply& r) {
  return r.failure ? std::optional<Fault>(r.failure->kind) : std::nullopt;
}
// Returns the failure's message, or else the dumped body, so a failed expectation shows what
// actually came back.
std::string message(const Reply& r) { return r.failure ? r.failure->message : r.body.dump(); }
// Lets an expectation compare fault(r) against success directly.
constexpr std::optional<Fault> kOk = std::nullopt;

class ServiceTest : public ::testing::Test {
 protected:
  // Each test gets a fresh SQLite file in its own mkdtemp folder. The folder holds account 'acc'
  // and sign-in 's1'; its last_used_at is now, so the idle rule never ends it.
  void SetUp() override {
    char tmpl[] = "/tmp/pws-unit-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place, and dir_ keeps a copy of the finished path.
    dir_ = mkdtemp(tmpl);
    db_ = open_db("sqlite:" + dir_ + "/t.db");
    db_->transaction([](Tx& tx) {
      tx.exec(
          "INSERT INTO accounts (id, user_handle, display_name, created_at) VALUES ('acc', 'uh', "
          "'Ada', 0)");
      tx.exec(
          "INSERT INTO signins (id, account_id, app, device, created_at, last_used_at) VALUES "
          "('s1', 'acc', 'paper-wick', 'pc', 0, $1)",
          {now_ms()});
    });
  }
  void TearDown() override {
    // The database is closed before its folder is removed.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Runs a single-value query in its own transaction and returns column 0 of the first row.
  std::int64_t count(const std::string& sql, const SqlParams& params = {}) {
    std::int64_t n = 0;
    db_->transaction([&](Tx& tx) { n = tx.query(sql, params)[0].integer(0); });
    return n;
  }
  void exec(const std::string& sql, const SqlParams& params = {}) {
    db_->transaction([&](Tx& tx) { tx.exec(sql, params); });
  }
  std::string dir_;
  std::unique_ptr<Db> db_;
};

// Both codes share a challenge, base64url(sha256(verifier)), so only their expiry differs. One
// expired 1 ms ago and the other is good for another minute. Codes are stored by token_hash, not
// as plain text.
TEST_F(ServiceTest, CodeExpiresAfterItsLifetime) {
  Service service(*db_, Config{});
  std::string verifier(50, 'x');
  auto challenge = base64url_encode(sha256(verifier));
  for (auto [code, expires, expired] :
       {std::tuple{"c-old", now_ms() - 1, true}, std::tuple{"c-new", now_ms() + 60000, false}}) {
    db_->transaction([&](Tx& tx) {
      tx.exec(
          "INSERT INTO codes (hash, account_id, app, redirect_uri, code_challenge, device, "
          "expires_at) VALUES ($1, 'acc', 'paper-wick', 'http://127.0.0.1:9/callback', $2, 'pc', "
          "$3)",
          {token_hash(code), challenge, expires});
    });
    auto r = service.token(CodeGrant{code, verifier, "http://127.0.0.1:9/callback", "paper-wick"});
    // The expired code is refused as BadRequest with a message mentioning expiry; the fresh one
    // succeeds.
    EXPECT_EQ(fault(r), expired ? Fault::BadRequest : kOk) << message(r);
    if (expired) {
      EXPECT_NE(message(r).find("expired"), std::string::npos);
    }
  }
}

TEST_F(ServiceTest, ExpiredAccessTokenIsRefusedAndCleanedUp) {
  Config config;
  Service service(*db_, config);
  auto old_token = new_token(), live_token = new_token();
  // Access tokens are stored by hash. One expired a millisecond ago; the other has 100 seconds
  // left.
  db_->transaction([&](Tx& tx) {
    tx.exec("INSERT INTO access_tokens (hash, signin_id, expires_at) VALUES ($1, 's1', $2)",
            {token_hash(old_token), now_ms() - 1});
    tx.exec("INSERT INTO access_tokens (hash, signin_id, expires_at) VALUES ($1, 's1', $2)",
            {token_hash(live_token), now_ms() + 100000});
  });
  EXPECT_FALSE(service.authenticate(old_token));
  EXPECT_TRUE(service.authenticate(live_token));
  // Cleanup must delete the expired row and keep the live one, leaving 1.
  service.cleanup();
  std::int64_t left = 0;
  db_->transaction(
      [&](Tx& tx) { left = tx.query("SELECT COUNT(*) FROM access_tokens")[0].integer(0); });
  EXPECT_EQ(left, 1);
}

TEST_F(ServiceTest, MigrationsRunOnceAndRefuseANewerSchema) {
  // migrate is run again on an already open database. It must leave the version at 3 rather than
  // apply its steps twice.
  migrate(*db_);
  EXPECT_EQ(schema_version(*db_), 3);
  // A recorded version of 99 is newer than this code knows, so migrate throws DbError instead of
  // running.
  db_->transaction([](Tx& tx) { tx.exec("INSERT INTO schema_version (version) VALUES (99)"); });
  EXPECT_THROW(migrate(*db_), DbError);
}

TEST_F(ServiceTest, BoundParametersKeepQuotesAsData) {
  Service service(*db_, Config{});
  Auth auth{"acc", "s1"};
  // The text carries a quote, a statement terminator and a comment marker. It must come back
  // unchanged, showing that it was bound as data.
  Json blob = {{"x", "'); DROP TABLE accounts; --"}};
  EXPECT_TRUE(service.put_settings(auth, {"paper-wick", blob.dump()}).ok());
  EXPECT_EQ(service.get_settings(auth, "paper-wick").body["data"], blob);
}

TEST_F(ServiceTest, PageViewsWriteNothingUntilAPasskeyIsAskedFor) {
  Service service(*db_, Config{});
  AuthorizeRequest request{
      "paper-wick", "http://127.0.0.1:9/callback", "st", std::string(43, 'A'), "S256", "pc"};
  std::vector<std::string> handles;
  // Making 51 handles (50 account flows and one authorize flow) writes no rows.
  for (int i = 0; i < 50; ++i) handles.push_back(service.create_account_flow());
  handles.push_back(service.create_authorize_flow(request));
  EXPECT_EQ(count("SELECT COUNT(*) FROM flows"), 0);
  // The first passkey request (a rate-limited call) stores the flow, once.
  for (int i = 0; i < 2; ++i) {
    // It is called twice on the authorize handle; the first call stores the flow and the second
    // finds it, leaving one row. That row carries the request's redirect_uri.
    auto r = service.login_options(handles.back());
    EXPECT_TRUE(r.ok()) << message(r);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM flows"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM flows WHERE redirect_uri = $1", {request.redirect_uri}), 1);

  // A handle is checked like the request it came from, and a page is good
  // for 15 minutes.
  Json forged = {{"n", new_token()},
                 {"t", now_ms()},
                 {"k", "authorize"},
                 {"app", "paper-wick"},
                 {"redirect_uri", "http://evil.example/callback"},
                 {"state", "st"},
                 {"code_challenge", std::string(43, 'A')},
                 {"device", "pc"}};
  // The forged handle has a fresh stamp but a foreign redirect_uri. The old one has the request's
  // own fields but is stamped 16 minutes back, past the 15-minute life. The future one is stamped
  // INT64_MAX.
  Json old = forged;
  old["redirect_uri"] = request.redirect_uri;
  old["t"] = now_ms() - 16 * 60000;
  Json future = old;
  future["t"] = INT64_MAX;
  // Forged, old and future handles, plain text and a random token are all refused the same way,
  // mentioning expiry. None of them stores a flow, so the count stays at 1.
  for (const std::string& handle :
       {base64url_encode(forged.dump()), base64url_encode(old.dump()),
        base64url_encode(future.dump()), std::string("not a handle"), new_token()}) {
    SCOPED_TRACE(handle);
    auto r = service.login_options(handle);
    EXPECT_EQ(fault(r), Fault::BadRequest);
    EXPECT_NE(message(r).find("expired"), std::string::npos);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM flows"), 1);
}

TEST_F(ServiceTest, DeleteAndResetNeedARecentPasskeyCheck) {
  Service service(*db_, Config{});
  struct Row {
    const char* name;
    std::int64_t verified_ago_ms;
    bool allowed;
  };
  // The rows put the confirmation window somewhere between one and six minutes. The allowed row
  // comes last because it deletes the account.
  const Row rows[] = {
      {"never confirmed", -1, false},
      {"six minutes ago", 6 * 60000, false},
      {"a minute ago", 60000, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // ON CONFLICT DO NOTHING keeps a single vault across rows: refused rows leave it in place, and
    // the allowed row finds one to reset.
    exec(
        "INSERT INTO vaults (account_id, id, body, created_at) VALUES ('acc', 'v', '{}', 0) "
        "ON CONFLICT (account_id) DO NOTHING");
    // A verified time of 0 stands for never confirmed.
    Account account{"acc", "Ada", row.verified_ago_ms < 0 ? 0 : now_ms() - row.verified_ago_ms};
    auto reset = service.reset_sync(account);
    EXPECT_EQ(fault(reset), row.allowed ? kOk : Fault::NeedsPasskey);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vaults"), row.allowed ? 0 : 1);
    if (!row.allowed) {
      EXPECT_EQ(fault(service.delete_account(account)), Fault::NeedsPasskey);
      EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 1);
    } else {
      EXPECT_TRUE(service.delete_account(account).ok());
      EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 0);
    }
  }
}

// A used refresh token comes back: accepted once within the grace time when
// its successor was never used (the answer was lost); otherwise the sign-in
// ends. A sign-in unused for 90 days ends too.
TEST_F(ServiceTest, RefreshGraceIdleExpiryAndPurge) {
  Service service(*db_, Config{});
  auto now = now_ms();
  struct Row {
    const char* name;
    std::int64_t used_ago_ms;  // -1: not used yet
    bool successor_used, grace_used;
    std::int64_t idle_ms;
    bool accepted;
  };
  // The grace time falls between 10 and 61 seconds, and the idle limit between 89 and 91 days.
  const Row rows[] = {
      {"fresh token", -1, false, false, 0, true},
      {"retry after a lost answer", 10000, false, false, 0, true},
      {"retry after the grace time", 61000, false, false, 0, false},
      {"successor was used", 10000, true, false, 0, false},
      {"second retry", 10000, false, true, 0, false},
      {"idle for 91 days", -1, false, false, 91ll * 24 * 3600 * 1000, false},
      {"idle for 89 days", -1, false, false, 89ll * 24 * 3600 * 1000, true},
  };
  // Each row gets its own sign-in, so a row that ends its sign-in does not disturb the next row.
  int serial = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto signin = "sx" + std::to_string(++serial);
    auto token = new_token(), next = new_token();
    exec(
        "INSERT INTO signins (id, account_id, app, device, created_at, last_used_at) VALUES ($1, "
        "'acc', 'paper-wick', 'pc', 0, $2)",
        {signin, now - row.idle_ms});
    bool used = row.used_ago_ms >= 0;
    // A used token records when it was used and the hash of its successor. The successor row
    // exists only for used tokens, carrying its own used flag.
    exec(
        "INSERT INTO refresh_tokens (hash, signin_id, used, used_at, next_hash, grace_used, "
        "created_at) VALUES ($1, $2, $3, $4, $5, $6, 0)",
        {token_hash(token), signin, std::int64_t{used}, used ? now - row.used_ago_ms : 0,
         used ? SqlValue(token_hash(next)) : SqlValue(nullptr), std::int64_t{row.grace_used}});
    if (used)
      exec("INSERT INTO refresh_tokens (hash, signin_id, used, created_at) VALUES ($1, $2, $3, 0)",
           {token_hash(next), signin, std::int64_t{row.successor_used}});
    auto r = service.token(RefreshGrant{token});
    EXPECT_EQ(fault(r), row.accepted ? kOk : Fault::BadRequest) << message(r);
    // The bool compares as 1 or 0: an accepted grant keeps the sign-in and a refused one deletes
    // it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM signins WHERE id = $1", {signin}), row.accepted);
    if (row.accepted && used) {
      // The lost successor is spent: should it turn up, the sign-in ends.
      auto late = service.token(RefreshGrant{next});
      EXPECT_EQ(fault(late), Fault::BadRequest);
      EXPECT_EQ(count("SELECT COUNT(*) FROM signins WHERE id = $1", {signin}), 0);
    }
  }

  // The janitor drops idle sign-ins and used tokens past their keeping time.
  exec(
      "INSERT INTO signins (id, account_id, app, device, created_at, last_used_at) VALUES "
      "('live', 'acc', 'paper-wick', 'pc', 0, $1), ('idle', 'acc', 'paper-wick', 'pc', 0, 0)",
      {now});
  // 'old' was used 15 days ago and 'recent' one second ago; 'unused' was never used. Cleanup must
  // drop 'old' and keep the other two, and must also drop the 'idle' sign-in, whose last use was
  // at 0.
  exec(
      "INSERT INTO refresh_tokens (hash, signin_id, used, used_at, created_at) VALUES "
      "('old', 'live', 1, $1, 0), ('recent', 'live', 1, $2, 0), ('unused', 'live', 0, NULL, 0)",
      {now - 15ll * 24 * 3600 * 1000, now - 1000});
  service.cleanup();
  EXPECT_EQ(count("SELECT COUNT(*) FROM signins WHERE id = 'idle'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM refresh_tokens WHERE signin_id = 'live'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM refresh_tokens WHERE hash = 'old'"), 0);
}

// A records page is written without a Json tree: it must read exactly as
// the tree would have dumped, with and without the live feed.
TEST_F(ServiceTest, RecordsPageIsWrittenAsItsJsonWouldBe) {
  // Each pass builds a fresh Service, with or without a feed. The tables are emptied at the end of
  // the loop body so the next pass starts from nothing.
  for (bool live : {false, true}) {
    SCOPED_TRACE(live);
    Service service(*db_, Config{});
    Feed feed;
    if (live) service.attach_feed(feed);
    Auth auth{"acc", "s1"};
    auto vault = read_vault(testing::vault_body());
    ASSERT_TRUE(vault.ok());
    // put_vault replies with the vault's id, which every record must carry.
    auto vid = service.put_vault(auth, *vault).body.value("id", "");
    ASSERT_FALSE(vid.empty());
    Json records = Json::array();
    // Three records with updatedAt values 10, 11 and 12.
    for (int i = 0; i < 3; ++i) records.push_back(testing::record(testing::rid(i), 10 + i, vid));
    auto push = read_push(service.config(), "paper-wick", {{"records", records}});
    ASSERT_TRUE(push.ok());
    ASSERT_TRUE(service.post_records(auth, *push).ok());

    // A limit of 2 returns the first two records with more set to true. The page text must equal
    // its own parse-and-dump, byte for byte. "live" appears only when a feed is attached.
    auto page = service.get_records(auth, {"paper-wick", {}, 2});
    ASSERT_TRUE(page.ok());
    auto parsed = Json::parse(page.text);
    EXPECT_EQ(page.text, parsed.dump());
    EXPECT_FALSE(page.no_records);
    EXPECT_EQ(parsed["records"].size(), 2u);
    EXPECT_EQ(parsed["records"][1], records[1]);
    EXPECT_EQ(parsed["more"], true);
    EXPECT_EQ(parsed.contains("live"), live);

    auto after = [](const std::string& page_text) {
      return *parse_cursor(Json::parse(page_text)["next"].get<std::string>());
    };
    // The second read returns the remaining record. Reading from its next cursor finds nothing,
    // sets no_records, and returns exactly the empty page with the same cursor echoed back.
    auto rest = service.get_records(auth, {"paper-wick", after(page.text)});
    auto since = after(rest.text);
    auto none = service.get_records(auth, {"paper-wick", since});
    EXPECT_TRUE(none.no_records);
    Json empty = {{"records", Json::array()},
                  {"next", format_cursor(since.seq, since.generation)},
                  {"more", false}};
    if (live) empty["live"] = true;
    EXPECT_EQ(none.text, empty.dump());
    exec("DELETE FROM records");
    exec("DELETE FROM vaults");
  }
}

}  // namespace
}  // namespace pws
