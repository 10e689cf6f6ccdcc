// Rules that need a clock the HTTP tests cannot wait for.
#include "service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "util.h"

namespace pws {
namespace {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pws-unit-XXXXXX";
    dir_ = mkdtemp(tmpl);
    db_ = open_db("sqlite:" + dir_ + "/t.db");
    db_->transaction([](Tx& tx) {
      tx.exec(
          "INSERT INTO accounts (id, user_handle, display_name, created_at) VALUES ('acc', 'uh', "
          "'Ada', 0)");
      tx.exec(
          "INSERT INTO signins (id, account_id, app, device, created_at, last_used_at) VALUES "
          "('s1', 'acc', 'paper-wick', 'pc', 0, 0)");
    });
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<Db> db_;
};

TEST_F(ServiceTest, CodeExpiresAfterItsLifetime) {
  Service service(*db_, Config{});
  std::string verifier(50, 'x');
  auto challenge = base64url_encode(sha256(verifier));
  for (auto [code, expires, status] :
       {std::tuple{"c-old", now_ms() - 1, 400}, std::tuple{"c-new", now_ms() + 60000, 200}}) {
    db_->transaction([&](Tx& tx) {
      tx.exec(
          "INSERT INTO codes (hash, account_id, app, redirect_uri, code_challenge, device, "
          "expires_at) VALUES ($1, 'acc', 'paper-wick', 'http://127.0.0.1:9/callback', $2, 'pc', "
          "$3)",
          {token_hash(code), challenge, expires});
    });
    auto r = service.token({{"grant_type", "authorization_code"},
                            {"code", code},
                            {"code_verifier", verifier},
                            {"redirect_uri", "http://127.0.0.1:9/callback"},
                            {"app", "paper-wick"}});
    EXPECT_EQ(r.status, status) << r.body.dump();
    if (status == 400) {
      EXPECT_NE(r.body["error"].get<std::string>().find("expired"), std::string::npos);
    }
  }
}

TEST_F(ServiceTest, ExpiredAccessTokenIsRefusedAndCleanedUp) {
  Config config;
  Service service(*db_, config);
  auto old_token = new_token(), live_token = new_token();
  db_->transaction([&](Tx& tx) {
    tx.exec("INSERT INTO access_tokens (hash, signin_id, expires_at) VALUES ($1, 's1', $2)",
            {token_hash(old_token), now_ms() - 1});
    tx.exec("INSERT INTO access_tokens (hash, signin_id, expires_at) VALUES ($1, 's1', $2)",
            {token_hash(live_token), now_ms() + 100000});
  });
  EXPECT_FALSE(service.authenticate(old_token));
  EXPECT_TRUE(service.authenticate(live_token));
  service.cleanup();
  std::int64_t left = 0;
  db_->transaction(
      [&](Tx& tx) { left = tx.query("SELECT COUNT(*) FROM access_tokens")[0].integer(0); });
  EXPECT_EQ(left, 1);
}

TEST_F(ServiceTest, MigrationsRunOnceAndRefuseANewerSchema) {
  migrate(*db_);
  EXPECT_EQ(schema_version(*db_), 2);
  db_->transaction([](Tx& tx) { tx.exec("INSERT INTO schema_version (version) VALUES (99)"); });
  EXPECT_THROW(migrate(*db_), DbError);
}

TEST_F(ServiceTest, BoundParametersKeepQuotesAsData) {
  Service service(*db_, Config{});
  Auth auth{"acc", "s1"};
  Json blob = {{"x", "'); DROP TABLE accounts; --"}};
  EXPECT_EQ(service.put_settings(auth, "paper-wick", {{"data", blob}}).status, 200);
  EXPECT_EQ(service.get_settings(auth, "paper-wick").body["data"], blob);
}

}  // namespace
}  // namespace pws
