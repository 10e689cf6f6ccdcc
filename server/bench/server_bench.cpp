// Figures for paperwick-server on each back end (never a pass or fail):
// push 5000 records of typical size in batches of 25 and pull them in pages
// of 50; GET /api/records with 50 concurrent clients; the server's memory at
// rest and under that load. PostgreSQL is measured when
// PAPERWICK_TEST_POSTGRES is set (bash tools/with-postgres build/server/bench/server_bench).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"
#include "util.h"

using namespace pws;
using namespace pws::testing;
using Clock = std::chrono::steady_clock;

namespace {

// A number field of /proc/PID/status, such as "VmRSS:" (in KB) or "Threads:".
long status_field(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return 0;
}

long rss_kb(int pid) { return status_field(pid, "VmRSS:"); }

// CPU seconds the process has used (user and system), from /proc.
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::stod(f);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void bench(const std::string& backend, const std::string& dir) {
  ServerProcess server(backend_url(backend, dir),
                       {"--quiet", "--token-rate", "100000", "--signin-rate", "100000"}, dir);
  if (!server.port()) return;
  Api api(server);
  SoftAuthenticator key;
  auto tokens = sign_in(api, server, key, true);
  auto vid = api.json("PUT", "/api/vault", vault_body(), tokens.access).body.value("id", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long rest_kb = rss_kb(server.pid());

  // A typical note: a few hundred characters of text, compressed and
  // encrypted, is about 600 bytes; with some ink it grows to a few KB.
  constexpr int kRecords = 5000;
  std::vector<Json> records;
  for (int i = 0; i < kRecords; ++i) {
    std::size_t size = (i % 10 == 0) ? 4000 : 600;
    records.push_back({{"rid", base64url_encode(sha256("n" + std::to_string(i))).substr(0, 24)},
                       {"updatedAt", 1700000000000 + i},
                       {"vid", vid},
                       {"iv", base64url_encode(random_bytes(12))},
                       {"ct", base64url_encode(random_bytes(size))}});
  }
  auto cli = server.client();
  httplib::Headers h{{"Authorization", "Bearer " + tokens.access}};
  double cpu0 = cpu_seconds(server.pid());
  auto t0 = Clock::now();
  for (int i = 0; i < kRecords; i += 25) {
    Json batch(Json::value_t::array);
    for (int j = i; j < i + 25; ++j) batch.push_back(records[j]);
    auto r = cli->Post("/api/records/paper-wick", h, Json{{"records", batch}}.dump(),
                       "application/json");
    if (!r || r->status != 200) {
      std::printf("push failed\n");
      return;
    }
  }
  double push_s = seconds_since(t0);
  auto t1 = Clock::now();
  std::string cursor = "0";
  std::size_t pulled = 0;
  for (;;) {
    auto r = cli->Get("/api/records/paper-wick?since=" + cursor + "&limit=50", h);
    auto body = Json::parse(r->body);
    pulled += body["records"].size();
    cursor = body["next"].get<std::string>();
    if (!body["more"].get<bool>()) break;
  }
  double pull_s = seconds_since(t1);
  double round_cpu = cpu_seconds(server.pid()) - cpu0;

  // 50 clients, each on its own kept-alive connection, for 5 seconds.
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::atomic<long> peak_kb{0};
  std::vector<std::thread> clients;
  auto t2 = Clock::now();
  double load_cpu0 = cpu_seconds(server.pid());
  for (int c = 0; c < 50; ++c) {
    clients.emplace_back([&, c] {
      auto client = server.client();
      int page = 0;
      while (!stop) {
        auto since = std::to_string((c * 97 + page++ * 50) % 4950);
        auto r = client->Get("/api/records/paper-wick?since=" + since + "&limit=50", h);
        if (r && r->status == 200)
          ++done;
        else
          ++failed;
      }
    });
  }
  while (seconds_since(t2) < 5) {
    peak_kb = std::max<long>(peak_kb, rss_kb(server.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  for (auto& t : clients) t.join();
  double load_s = seconds_since(t2);
  // On a shared machine the rate follows the other load; the server's CPU
  // time per answer does not.
  double load_cpu_ms = (cpu_seconds(server.pid()) - load_cpu0) * 1000 / std::max(1L, done.load());

  std::printf("%-10s push 5000 in batches of 25: %6.2f s (%5.0f records/s)\n", backend.c_str(),
              push_s, kRecords / push_s);
  std::printf("%-10s pull %zu in pages of 50:    %6.2f s (%5.0f records/s)\n", backend.c_str(),
              pulled, pull_s, pulled / pull_s);
  std::printf("%-10s round trip:                  %6.2f s (server CPU %.2f s; load average %s)\n",
              backend.c_str(), push_s + pull_s, round_cpu, load_average().c_str());
  std::printf(
      "%-10s GET /api/records, 50 clients: %6.0f requests/s (%ld failed; server CPU %.3f ms "
      "each)\n",
      backend.c_str(), done / load_s, failed.load(), load_cpu_ms);
  std::printf("%-10s memory: %ld KB at rest, %ld KB peak under load\n", backend.c_str(), rest_kb,
              peak_kb.load());
}

long threads_of(int pid) { return status_field(pid, "Threads:"); }

// The live feed on SQLite: many computers waiting at once, one push waking
// a thousand of them, and the health check under slow senders.
void bench_feed(const std::string& dir) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  ServerProcess server(
      backend_url("sqlite", dir),
      {"--quiet", "--token-rate", "100000", "--signin-rate", "100000", "--per-address", "100000"},
      dir);
  if (!server.port()) return;
  Api api(server);
  SoftAuthenticator key;
  auto tokens = sign_in(api, server, key, true);
  auto vid = api.json("PUT", "/api/vault", vault_body(), tokens.access).body.value("id", "");
  // The computers of the account that is pushed to, and of others.
  SoftAuthenticator other_key;
  auto other = sign_in(api, server, other_key, true);
  auto wait_request = [](const Tokens& t) {
    return "GET /api/records/paper-wick?since=0&wait=60 HTTP/1.1\r\nHost: x\r\n"
           "Authorization: Bearer " +
           t.access + "\r\n\r\n";
  };
  long rest_kb = rss_kb(server.pid());

  // 10,000 waiting pulls: 1,000 of the account pushed to below, the others
  // of another account.
  std::vector<int> fds;
  std::size_t want = std::min<std::size_t>(10000, lim.rlim_cur > 200 ? lim.rlim_cur - 200 : 0);
  std::size_t timed = std::min<std::size_t>(1000, want);
  for (std::size_t i = 0; i < want; ++i) {
    int fd = open_connection(server.port());
    if (fd < 0) break;
    auto request = wait_request(i < timed ? tokens : other);
    (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("feed       %zu waiting pulls: server RSS %ld KB (at rest %ld KB), %ld threads\n",
              fds.size(), rss_kb(server.pid()), rest_kb, threads_of(server.pid()));

  // One push wakes the account's 1,000 (the others are closed first).
  timed = std::min(timed, fds.size());
  for (std::size_t i = timed; i < fds.size(); ++i) close(fds[i]);
  fds.resize(timed);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto t0 = Clock::now();
  Json rec = {{"rid", "AAAA"},
              {"updatedAt", 1},
              {"vid", vid},
              {"iv", "AAAAAAAAAAAAAAAA"},
              {"ct", base64url_encode(random_bytes(600))}};
  api.json("POST", "/api/records/paper-wick", {{"records", Json::array({rec})}}, tokens.access);
  std::vector<double> ms;
  std::vector<pollfd> pending;
  for (std::size_t i = 0; i < timed; ++i) pending.push_back({fds[i], POLLIN, 0});
  while (!pending.empty() && seconds_since(t0) < 30) {
    if (poll(pending.data(), pending.size(), 1000) <= 0) continue;
    double at = seconds_since(t0) * 1000;
    std::vector<pollfd> still;
    for (auto& p : pending)
      if (p.revents)
        ms.push_back(at);
      else
        still.push_back(p);
    pending.swap(still);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty())
    std::printf(
        "feed       one push woke %zu of %zu waiters: p50 %.1f ms, p99 %.1f ms, last %.1f ms\n",
        ms.size(), timed, ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
  for (int fd : fds) close(fd);
  fds.clear();

  // /health while 1,000 slow senders hold half a request head each.
  for (int i = 0; i < 1000; ++i) {
    int fd = open_connection(server.port());
    if (fd < 0) break;
    (void)!send(fd, "GET /health HTTP/1.1\r\nX-Slow: ", 31, MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto cli = server.client();
  std::vector<double> health;
  for (int i = 0; i < 50; ++i) {
    auto t = Clock::now();
    auto r = cli->Get("/health");
    if (r && r->status == 200) health.push_back(seconds_since(t) * 1000);
  }
  std::sort(health.begin(), health.end());
  if (!health.empty())
    std::printf("feed       /health with %zu slow senders: median %.2f ms, worst %.2f ms\n",
                fds.size(), health[health.size() / 2], health.back());
  for (int fd : fds) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "feed") {
    char tmpl[] = "/tmp/pws-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    bench_feed(dir);
    std::filesystem::remove_all(dir);
    return 0;
  }
  for (std::string backend : {"sqlite", "postgresql"}) {
    if (!backend_available(backend)) {
      std::printf("%-10s skipped (PAPERWICK_TEST_POSTGRES is not set)\n", backend.c_str());
      continue;
    }
    char tmpl[] = "/tmp/pws-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    bench(backend, dir);
    std::filesystem::remove_all(dir);
  }
}
