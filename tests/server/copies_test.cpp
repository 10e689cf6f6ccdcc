// Two copies of the service on one PostgreSQL behind HAProxy, laid out as the
// README's "Run your own sync server" shows: a sign-in may be started on one
// copy and finished on the other, a push through one wakes a waiter on the
// other, and a copy that dies takes no acknowledged write with it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"
#include "util.h"

namespace pws::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The proxy connects to the copies from this address, so they can tell it
// from the test's own client on 127.0.0.1.
constexpr const char* kProxySource = "127.0.0.2";

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  int fd = open_connection(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

std::string find_haproxy() {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/local/sbin:/sbin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((dir + "/haproxy").c_str(), X_OK) == 0) return dir + "/haproxy";
  return {};
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// HAProxy in front of the copies, with the settings the README gives:
// X-Forwarded-For added, /health checked, a connection refused by a dead copy
// tried again on another, and server timeouts longer than the longest wait.
class Haproxy : public Endpoint {
 public:
  Haproxy(const std::string& dir, int port, const std::vector<int>& copies) : port_(port) {
    auto bin = find_haproxy();
    if (bin.empty()) {
      ADD_FAILURE() << "HAProxy is not installed (apt-get install haproxy, or bash "
                       "tools/install-deps): the test of several copies behind it cannot run";
      return;
    }
    std::ostringstream cfg;
    cfg << "global\n"
           "  maxconn 2000\n"
           "defaults\n"
           "  mode http\n"
           "  option forwardfor\n"
           "  option redispatch\n"
           "  retries 3\n"
           "  timeout connect 2s\n"
           "  timeout client 75s\n"
           "  timeout server 75s\n"
           "frontend sync\n"
           "  bind 127.0.0.1:"
        << port_
        << "\n"
           "  default_backend paperwick\n"
           "backend paperwick\n"
           "  balance leastconn\n"
           "  option httpchk\n"
           "  http-check send meth GET uri /health\n";
    for (std::size_t i = 0; i < copies.size(); ++i)
      cfg << "  server copy" << i + 1 << " 127.0.0.1:" << copies[i] << " source " << kProxySource
          << " check inter 500ms fall 1 rise 1\n";
    std::ofstream(dir + "/haproxy.cfg") << cfg.str();
    log_path_ = dir + "/haproxy.log";
    pid_ = spawn({bin, "-db", "-f", dir + "/haproxy.cfg"}, log_path_);
    for (int i = 0; i < 200 && !accepts(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!accepts(port_)) ADD_FAILURE() << "HAProxy did not start: " << read_file(log_path_);
  }
  ~Haproxy() override {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Haproxy(const Haproxy&) = delete;
  int port() const override { return port_; }

 private:
  int port_;
  int pid_ = -1;
  std::string log_path_;
};

class Copies : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!backend_available("postgresql"))
      GTEST_SKIP() << "several copies share PostgreSQL: PAPERWICK_TEST_POSTGRES is not set";
    // Every copy is told the proxy's origin, as browsers see it.
    int proxy_port = free_port();
    std::vector<std::string> args = {
        "--origin",        "http://localhost:" + std::to_string(proxy_port),
        "--trusted-proxy", kProxySource,
        "--token-rate",    "100000",
        "--signin-rate",   "100000"};
    auto url = backend_url("postgresql", dir_.path());
    one_ = std::make_unique<ServerProcess>(url, args, dir_.path());
    two_ = std::make_unique<ServerProcess>(url, args, dir_.path());
    proxy_ = std::make_unique<Haproxy>(dir_.path(), proxy_port,
                                       std::vector<int>{one_->port(), two_->port()});
    ASSERT_FALSE(HasFailure());
  }

  // An account made through the proxy, with a vault.
  std::pair<Tokens, std::string> new_user(SoftAuthenticator& key) {
    Api api(*proxy_);
    auto tokens = sign_in(api, *proxy_, key, true);
    auto vault = api.json("PUT", "/api/vault", vault_body(), tokens.access);
    EXPECT_EQ(vault.status, 200) << vault.text;
    return {tokens, vault.body.value("id", "")};
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> one_, two_;
  std::unique_ptr<Haproxy> proxy_;
};

TEST_F(Copies, PasskeySignInStartedOnOneCopyFinishesOnTheOther) {
  Api one(*one_), two(*two_);
  SoftAuthenticator key;
  AuthorizeParams p;

  // A new account: the page and the passkey request on copy 1, the
  // passkey's answer on copy 2, the code traded on copy 1.
  auto flow = flow_of(one.get(authorize_path(p)).text);
  auto opts = one.page_post("/app/webauthn/register/options", {{"flow", flow}, {"name", "Ada"}});
  ASSERT_EQ(opts.status, 200) << opts.text;
  const auto& pk = opts.body["publicKey"];
  auto made = key.create(pk["challenge"], proxy_->origin(), pk["rp"]["id"], pk["user"]["id"]);
  auto created = two.page_post("/app/webauthn/register/verify", attestation_answer(flow, made));
  ASSERT_EQ(created.status, 200) << created.text;
  auto first = redeem(one, created.body.value("redirect", ""), p);
  ASSERT_FALSE(first.access.empty());

  // Signing in again the other way round, and the tokens good on both.
  auto again = flow_of(two.get(authorize_path(p)).text);
  auto lopts = two.page_post("/app/webauthn/login/options", {{"flow", again}});
  ASSERT_EQ(lopts.status, 200) << lopts.text;
  auto asserted = key.get(lopts.body["publicKey"]["challenge"], proxy_->origin(),
                          lopts.body["publicKey"]["rpId"]);
  auto signed_in = one.page_post("/app/webauthn/login/verify", assertion_answer(again, asserted));
  ASSERT_EQ(signed_in.status, 200) << signed_in.text;
  auto second = redeem(two, signed_in.body.value("redirect", ""), p);
  EXPECT_EQ(second.user_id, first.user_id);
  auto refreshed = one.json("POST", "/api/token",
                            {{"grant_type", "refresh_token"}, {"refresh_token", second.refresh}});
  EXPECT_EQ(refreshed.status, 200) << refreshed.text;
  EXPECT_EQ(
      two.get("/api/records/paper-wick?since=0", refreshed.body.value("access_token", "")).status,
      200);

  // The answer to a passkey request is taken once, whichever copy it reaches.
  auto replay = two.page_post("/app/webauthn/login/verify", assertion_answer(again, asserted));
  EXPECT_EQ(replay.status, 400) << replay.text;
}

TEST_F(Copies, PushThroughOneCopyWakesAWaiterOnTheOther) {
  SoftAuthenticator key;
  auto [tokens, vid] = new_user(key);
  std::atomic<Clock::time_point> pushed_at{};
  auto waiter = std::async(std::launch::async, [&, token = tokens.access] {
    auto r = two_->client()->Get("/api/records/paper-wick?since=0&wait=60",
                                 {{"Authorization", "Bearer " + token}});
    auto seconds = std::chrono::duration<double>(Clock::now() - pushed_at.load()).count();
    return std::make_pair(r ? Json::parse(r->body, nullptr, false) : Json(), seconds);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Api one(*one_);
  pushed_at = Clock::now();
  ASSERT_EQ(one.json("POST", "/api/records/paper-wick",
                     {{"records", Json::array({record(rid(1), 1, vid)})}}, tokens.access)
                .status,
            200);
  auto [got, seconds] = waiter.get();
  ASSERT_EQ(got["records"].size(), 1u) << got.dump();
  EXPECT_EQ(got["records"][0]["rid"], rid(1));
  EXPECT_EQ(got["live"], true);
  // Woken by the push, long before its 60 s were up.
  EXPECT_LT(seconds, 30.0);
}

TEST_F(Copies, ProxyChecksHealthAndForwardsTheClientsAddress) {
  // A client cannot pass itself off as another address: the proxy adds the
  // address it sees, and the copy trusts only the proxy's own hop.
  Api api(*proxy_);
  auto r = api.call("GET", "/health", "", {{"X-Forwarded-For", "203.0.113.7"}});
  EXPECT_EQ(r.status, 200);
  auto logs = one_->log() + two_->log();
  EXPECT_NE(logs.find(" 127.0.0.1 GET /health 200"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("203.0.113.7"), std::string::npos) << logs;
  // The proxy's own checks reach both copies.
  for (auto* copy : {one_.get(), two_.get()}) {
    for (int i = 0; i < 100 && copy->log().find(" 127.0.0.2 GET /health 200") == std::string::npos;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(copy->log().find(" 127.0.0.2 GET /health 200"), std::string::npos) << copy->log();
  }
}

// Computers push and follow the live feed through the proxy while one copy
// is killed: every acknowledged record is kept, and every computer carries
// on through the other copy.
TEST_F(Copies, KilledCopyLosesNothingAcknowledged) {
  SoftAuthenticator key;
  auto [tokens, vid] = new_user(key);
  httplib::Headers auth{{"Authorization", "Bearer " + tokens.access}};
  constexpr int kPushers = 3, kBatches = 40, kBatch = 5;
  std::atomic<int> acknowledged{0};
  std::atomic<bool> killed{false}, pushing{true};
  std::vector<std::set<std::string>> acked(kPushers);
  std::vector<int> acked_after_kill(kPushers, 0);
  std::vector<std::string> errors(kPushers + 1);
  // A request that failed on the way (the copy died under it, 502, 503) is
  // sent again, as the program does; give up after 30 s.
  auto until_answered = [](auto send) {
    auto give_up = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto r = send();
      if ((r && r->status < 500) || Clock::now() > give_up) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  auto pusher = [&](int n) {
    auto cli = proxy_->client();
    for (int b = 0; b < kBatches; ++b) {
      Json batch = Json::array();
      for (int j = 0; j < kBatch; ++j)
        batch.push_back(record(rid(n * 10000 + b * kBatch + j), 1, vid, 100));
      auto body = Json{{"records", batch}}.dump();
      auto r = until_answered(
          [&] { return cli->Post("/api/records/paper-wick", auth, body, "application/json"); });
      if (!r || r->status != 200) {
        errors[n] = "push failed: " + (r ? r->body : httplib::to_string(r.error()));
        return;
      }
      for (const auto& rec : batch) acked[n].insert(rec["rid"]);
      if (killed) acked_after_kill[n] += kBatch;
      acknowledged += kBatch;
    }
  };
  // A computer following the live feed.
  std::set<std::string> followed;
  std::string cursor = "0";
  bool more = false;
  std::thread follower([&] {
    auto cli = proxy_->client();
    auto follow_once = [&](int wait) {
      auto path = "/api/records/paper-wick?since=" + form_encode(cursor) +
                  "&limit=500&wait=" + std::to_string(wait);
      auto r = until_answered([&] { return cli->Get(path, auth); });
      if (!r || r->status != 200) {
        errors[kPushers] = "pull failed: " + (r ? r->body : httplib::to_string(r.error()));
        return false;
      }
      auto page = Json::parse(r->body);
      for (const auto& rec : page["records"]) followed.insert(rec["rid"]);
      cursor = page["next"].get<std::string>();
      more = page["more"].get<bool>();
      return true;
    };
    while (pushing && follow_once(2)) {
    }
    while (follow_once(0) && more) {
    }
  });
  std::vector<std::thread> threads;
  for (int n = 0; n < kPushers; ++n) threads.emplace_back(pusher, n);
  for (int i = 0; i < 2000 && acknowledged < kPushers * kBatches * kBatch / 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  one_->kill_now();
  killed = true;
  for (auto& t : threads) t.join();
  pushing = false;
  follower.join();

  std::set<std::string> all;
  for (int n = 0; n < kPushers; ++n) {
    EXPECT_EQ(errors[n], "");
    EXPECT_GT(acked_after_kill[n], 0) << "pusher " << n << " carried on after the kill";
    all.insert(acked[n].begin(), acked[n].end());
  }
  EXPECT_EQ(errors[kPushers], "");
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kPushers * kBatches * kBatch));

  // Everything acknowledged is there, on the copy left and through the proxy,
  // and the computer following the feed saw all of it.
  for (const Endpoint* endpoint :
       {static_cast<const Endpoint*>(two_.get()), static_cast<const Endpoint*>(proxy_.get())}) {
    Api api(*endpoint);
    std::set<std::string> stored;
    std::string since = "0";
    for (int guard = 0; guard < 100; ++guard) {
      auto page = api.get("/api/records/paper-wick?since=" + form_encode(since) + "&limit=500",
                          tokens.access);
      ASSERT_EQ(page.status, 200) << page.text;
      for (const auto& rec : page.body["records"]) stored.insert(rec["rid"]);
      since = page.body["next"].get<std::string>();
      if (!page.body["more"].get<bool>()) break;
    }
    EXPECT_EQ(stored, all);
  }
  EXPECT_EQ(followed, all);
}

}  // namespace
}  // namespace pws::testing
