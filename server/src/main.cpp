// paperwick-server: with no arguments it listens on 127.0.0.1:8787 and keeps
// its data in SQLite under $XDG_DATA_HOME/paperwick-server/.
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "db.h"
#include "http.h"
#include "input.h"
#include "net.h"
#include "service.h"

namespace {

// Printed whole by --help and after every usage error; the --trust-proxy line names the same two
// ranges the option loop adds.
const char* const kUsage = R"(Usage: paperwick-server [options]
       paperwick-server invite [--db URL]   print a one-use invitation code

  --listen HOST:PORT      address to listen on (default 127.0.0.1:8787; port 0 picks one)
  --db URL                sqlite:PATH or postgresql://... (default
                          sqlite:$XDG_DATA_HOME/paperwick-server/paperwick.db)
  --origin URL            the public origin of this service, as browsers see it
                          (default http://localhost:PORT)
  --rp-id NAME            passkey relying party id (default: the origin's host name)
  --allow-origin ORIGIN   another origin allowed to call /api/ (repeatable;
                          paperwick://app and the service's own origin always are)
  --tls-cert FILE         serve HTTPS with this certificate chain (PEM)
  --tls-key FILE          and this private key (PEM)
  --signups MODE          who may open an account: open (default), closed, or
                          invite (with a code from `paperwick-server invite`)
  --app ID                an app id that may sign in and sync (repeatable;
                          default paper-wick)
  --quota SIZE            storage per account, records and settings together,
                          e.g. 256M or 1G (default 256M)
  --settings-limit BYTES  largest settings blob (default 16384)
  --access-ttl SECONDS    access token lifetime (default 3600)
  --token-rate N          /api/token calls per minute per address (default 60)
  --signin-rate N         sign-in page calls per minute per address (default 60)
  --api-rate N            other calls per minute per address (default 0: no limit)
  --trusted-proxy CIDR    a reverse proxy in front (repeatable, e.g. 127.0.0.1 or
                          10.0.0.0/8): the client is the right-most X-Forwarded-For
                          hop that is not a trusted proxy
  --trust-proxy           the same as --trusted-proxy 127.0.0.0/8 --trusted-proxy ::1
  --max-connections N     connections at once before new ones get 503 (default 20000)
  --per-address N         connections at once from one address or IPv6 /64 (default 64)
  --workers N             threads for database work (default 4)
  --head-timeout SECONDS  time to send a whole request head (default 10)
  --body-timeout SECONDS  time to send a request body (default 60)
  --idle-timeout SECONDS  a kept-alive connection with no request is closed (default 60)
  --quiet                 no request log
)";

// Exit status 2 marks a bad command line; failures after parsing return 1 instead.
[[noreturn]] void usage_error(const std::string& text) {
  std::fprintf(stderr, "paperwick-server: %s\n\n%s", text.c_str(), kUsage);
  std::exit(2);
}

// Reads a non-negative decimal, with a K, M or G suffix (either case, powers of 1024) only when
// sizes is set; any other leftover text is refused. The result is capped at 2^50: 300M is 300 ×
// 1048576 = 314572800, while 2000000G exceeds 2^50 / 2^30 = 1048576 and is refused. Dividing the
// cap instead of multiplying n keeps the check itself from overflowing.
long long parse_number(const std::string& opt, const std::string& v, bool sizes) {
  char* end = nullptr;
  // strtoll sets errno only on failure, so it is cleared first to tell an out-of-range value from
  // an errno left over by an earlier call.
  errno = 0;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (errno || end == v.c_str() || n < 0) usage_error(opt + " needs a number");
  std::string rest(end);
  long long mult = 1;
  if (sizes && (rest == "K" || rest == "k"))
    mult = 1024;
  else if (sizes && (rest == "M" || rest == "m"))
    mult = 1024 * 1024;
  else if (sizes && (rest == "G" || rest == "g"))
    mult = 1024ll * 1024 * 1024;
  else if (!rest.empty())
    usage_error(opt + " needs a number");
  if (n > (1ll << 50) / mult) usage_error(opt + " is too large");
  return n * mult;
}

// XDG_DATA_HOME when set and non-empty, else HOME plus /.local/share, else the current directory;
// with HOME=/home/u and no XDG value this gives
// sqlite:/home/u/.local/share/paperwick-server/paperwick.db.
std::string default_db() {
  std::string base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x)
    base = x;
  else if (const char* h = std::getenv("HOME"); h && *h)
    base = std::string(h) + "/.local/share";
  else
    base = ".";
  return "sqlite:" + base + "/paperwick-server/paperwick.db";
}

std::string host_of(const std::string& origin) {
  auto p = origin.find("://");
  if (p == std::string::npos) return {};
  auto host = origin.substr(p + 3);
  if (!host.empty() && host[0] == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8787", db_url = default_db(), origin, rp_id, cert, key;
  pws::Config config;
  pws::HttpOptions http;
  pws::NetOptions net;
  std::vector<std::string> extra_origins, apps;
  // The invite subcommand counts only as the first argument; options after it are parsed as usual,
  // so --db picks which database gets the code.
  bool invite = argc > 1 && std::string(argv[1]) == "invite";
  for (int i = invite ? 2 : 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as this option's value and moves i past it, so a value is never read
    // again as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--listen")
      listen = value();
    else if (a == "--db")
      db_url = value();
    else if (a == "--origin")
      origin = value();
    else if (a == "--rp-id")
      rp_id = value();
    else if (a == "--allow-origin")
      extra_origins.push_back(value());
    else if (a == "--tls-cert")
      cert = value();
    else if (a == "--tls-key")
      key = value();
    else if (a == "--signups") {
      auto mode = value();
      if (mode == "open")
        config.signups = pws::Signups::Open;
      else if (mode == "closed")
        config.signups = pws::Signups::Closed;
      else if (mode == "invite")
        config.signups = pws::Signups::Invite;
      else
        usage_error("--signups takes open, closed or invite");
    } else if (a == "--app") {
      auto app = value();
      if (!pws::valid_app_id(app))
        usage_error("--app needs an id of lower-case letters, digits and - _ .");
      apps.push_back(app);
    } else if (a == "--quota")
      config.quota_bytes = parse_number(a, value(), true);
    else if (a == "--settings-limit")
      config.settings_limit = static_cast<std::size_t>(parse_number(a, value(), true));
    else if (a == "--access-ttl")
      config.access_ttl_s = std::max(1ll, parse_number(a, value(), false));
    else if (a == "--token-rate")
      http.token_per_minute = static_cast<int>(parse_number(a, value(), false));
    else if (a == "--signin-rate")
      http.signin_per_minute = static_cast<int>(parse_number(a, value(), false));
    else if (a == "--api-rate")
      http.api_per_minute = static_cast<int>(parse_number(a, value(), false));
    else if (a == "--trusted-proxy" || a == "--trust-proxy") {
      // --trust-proxy adds both loopback ranges; --trusted-proxy replaces this list with its one
      // value, and each use appends to the proxies already given.
      std::vector<std::string> ranges = {"127.0.0.0/8", "::1"};
      if (a == "--trusted-proxy") ranges = {value()};
      for (const auto& r : ranges) {
        auto cidr = pws::Cidr::parse(r);
        if (!cidr) usage_error("--trusted-proxy needs an address or CIDR range, e.g. 10.0.0.0/8");
        http.trusted_proxies.push_back(*cidr);
      }
    } else if (a == "--max-connections")
      net.max_connections =
          static_cast<std::size_t>(std::max(1ll, parse_number(a, value(), false)));
    else if (a == "--per-address")
      net.per_address = static_cast<std::size_t>(std::max(1ll, parse_number(a, value(), false)));
    else if (a == "--head-timeout")
      net.head_timeout = std::chrono::seconds(std::max(1ll, parse_number(a, value(), false)));
    else if (a == "--body-timeout")
      net.body_timeout = std::chrono::seconds(std::max(1ll, parse_number(a, value(), false)));
    else if (a == "--idle-timeout")
      net.idle_timeout = std::chrono::seconds(std::max(1ll, parse_number(a, value(), false)));
    else if (a == "--workers")
      net.workers = static_cast<int>(std::clamp(parse_number(a, value(), false), 1ll, 64ll));
    else if (a == "--quiet")
      http.log_requests = false;
    else
      usage_error("unknown option " + a);
  }
  // A certificate without a key, or a key without a certificate, is a usage error.
  if (cert.empty() != key.empty()) usage_error("--tls-cert and --tls-key go together");
  // Any --app replaces the default app list entirely rather than adding to it.
  if (!apps.empty()) config.apps = apps;
  // The last colon splits host from port, so an IPv6 host works in brackets: [::1]:8787 gives host
  // ::1 and port 8787. A leading colon, with no host, is refused.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) usage_error("--listen needs HOST:PORT");
  std::string host = listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // parse_number already refuses negatives and trailing text; port 0 passes and lets the system
  // choose, read back later through server->port().
  int port = static_cast<int>(parse_number("--listen", listen.substr(colon + 1), false));
  if (port > 65535) usage_error("--listen port is out of range");

  // Invite mode opens the database, prints one code on stdout and its validity on stderr, and
  // exits without listening; an invite_ttl_ms of 604800000 would print 7 days.
  if (invite) {
    try {
      auto db = pws::open_db(db_url);
      pws::Service service(*db, config);
      std::printf("%s\n", service.create_invite().c_str());
      std::fprintf(stderr,
                   "paperwick-server: an invitation code for one new account, valid for %lld days "
                   "(the server must run with --signups invite)\n",
                   static_cast<long long>(config.invite_ttl_ms / (24 * 3600 * 1000)));
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "paperwick-server: %s\n", e.what());
      return 1;
    }
  }

  // Signals are taken by one thread with sigwait, so every other thread
  // (the server's workers included) must block them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // The mask is set before any thread is started, so every thread created afterwards inherits it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a socket the client has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // Every waiting computer holds a connection, so a file handle.
  auto files = pws::raise_file_limit();
  // 64 handles are kept beyond the connections: a limit of 1024 caps connections at 960, and any
  // limit of 128 or less caps them at 64.
  if (files < net.max_connections + 64) {
    std::fprintf(stderr,
                 "paperwick-server: the open-file limit is %zu; allowing %zu connections at once\n",
                 files, files > 128 ? files - 64 : std::size_t{64});
    net.max_connections = files > 128 ? files - 64 : 64;
  }

  std::unique_ptr<pws::Db> db;
  std::unique_ptr<pws::Feed> feed;
  try {
    db = pws::open_db(db_url);
    feed = pws::make_feed(db_url);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "paperwick-server: %s\n", e.what());
    return 1;
  }

  net.host = host;
  net.port = port;
  net.tls_cert = cert;
  net.tls_key = key;
  // The network layer gets its own copy of the trusted ranges, for exempting proxies from
  // per-address counts and for reading X-Forwarded-For.
  net.trusted_proxies = http.trusted_proxies;
  pws::Router router;
  std::unique_ptr<pws::NetServer> server;
  try {
    // Building the server loads TLS and binds the socket, so a port in use fails here before the
    // service exists; the router is still empty and is filled below.
    server = std::make_unique<pws::NetServer>(net, router);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "paperwick-server: %s (%s)\n", e.what(), listen.c_str());
    return 1;
  }
  int bound = server->port();
  if (origin.empty())
    origin = std::string(cert.empty() ? "http" : "https") + "://localhost:" + std::to_string(bound);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  config.origin = origin;
  config.rp_id = rp_id.empty() ? host_of(origin) : rp_id;
  http.cors_origins.push_back(origin);
  for (auto& o : extra_origins) http.cors_origins.push_back(o);

  pws::Service service(*db, config);
  service.attach_feed(*feed);
  pws::RateLimiter limiter;
  // Routes are installed only now, using the server's runtime for pool work and timers; nothing is
  // accepted until run() is called below.
  pws::install_routes(router, service, http, limiter, server->runtime());

  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::thread signal_thread([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    std::fprintf(stderr, "paperwick-server: stopping (signal %d)\n", sig);
    {
      std::lock_guard lock(stop_mutex);
      stopping = true;
    }
    stop_cv.notify_all();
    // Waiting pulls answer now, so the requests in flight end soon.
    feed->close();
    server->stop();
  });
  // Runs service.cleanup() every 60 seconds until stopping is set; the lock is released during
  // cleanup so the signal thread can set stopping meanwhile, and a failed cleanup is logged and
  // tried again next round.
  std::thread janitor([&] {
    std::unique_lock lock(stop_mutex);
    while (!stop_cv.wait_for(lock, std::chrono::seconds(60), [&] { return stopping; })) {
      lock.unlock();
      try {
        service.cleanup();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "paperwick-server: cleanup failed: %s\n", e.what());
      }
      lock.lock();
    }
  });

  std::fprintf(stderr, "paperwick-server listening on %s://%s:%d (origin %s, database %s)\n",
               cert.empty() ? "http" : "https", host.c_str(), bound, origin.c_str(),
               db->kind().c_str());
  std::fflush(stderr);
  server->run();
  // When run() returns without a signal having come, the signal thread still waits in sigwait;
  // SIGTERM sent to that thread wakes it, it runs its stop steps, and it can be joined.
  if (!stopping) {
    {
      std::lock_guard lock(stop_mutex);
      stopping = true;
    }
    stop_cv.notify_all();
    pthread_kill(signal_thread.native_handle(), SIGTERM);
  }
  signal_thread.join();
  janitor.join();
  // Teardown goes server, then feed, then database, so the pool has been joined before the
  // database closes.
  server.reset();
  feed.reset();
  db.reset();
  std::fprintf(stderr, "paperwick-server: stopped\n");
  return 0;
}
