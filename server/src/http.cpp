#include "http.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "pages.h"
#include "util.h"

namespace pws {

// ---- addresses ----

bool parse_address(std::string_view text, unsigned char out[16], bool& v6) {
  if (text.empty() || text.size() > 45) return false;
  std::string s(text);
  if (s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  std::memset(out, 0, 16);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memcpy(out, &a4, 4);
    v6 = false;
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return false;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a6.s6_addr, mapped, 12) == 0) {
    std::memcpy(out, a6.s6_addr + 12, 4);
    v6 = false;
    return true;
  }
  std::memcpy(out, a6.s6_addr, 16);
  v6 = true;
  return true;
}

std::optional<Cidr> Cidr::parse(std::string_view text) {
  auto slash = text.find('/');
  Cidr c;
  if (!parse_address(text.substr(0, slash), c.bytes_, c.v6_)) return std::nullopt;
  int max = c.v6_ ? 128 : 32;
  c.bits_ = max;
  if (slash != std::string_view::npos) {
    auto bits = text.substr(slash + 1);
    if (bits.empty() || bits.size() > 3) return std::nullopt;
    int n = 0;
    for (char ch : bits) {
      if (ch < '0' || ch > '9') return std::nullopt;
      n = n * 10 + (ch - '0');
    }
    if (n > max) return std::nullopt;
    c.bits_ = n;
  }
  return c;
}

bool Cidr::contains(std::string_view address) const {
  unsigned char a[16];
  bool v6 = false;
  if (!parse_address(address, a, v6) || v6 != v6_) return false;
  int full = bits_ / 8, rest = bits_ % 8;
  if (std::memcmp(a, bytes_, static_cast<std::size_t>(full)) != 0) return false;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[full] & mask) == (bytes_[full] & mask);
}

std::string address_key(std::string_view address) {
  unsigned char a[16];
  bool v6 = false;
  if (!parse_address(address, a, v6)) return std::string(address.substr(0, 64));
  char text[INET6_ADDRSTRLEN] = {};
  if (!v6) {
    inet_ntop(AF_INET, a, text, sizeof text);
    return text;
  }
  std::memset(a + 8, 0, 8);
  inet_ntop(AF_INET6, a, text, sizeof text);
  return std::string(text) + "/64";
}

std::string client_address(const std::string& peer, const std::vector<std::string>& forwarded_for,
                           const std::vector<Cidr>& trusted) {
  auto is_trusted = [&](std::string_view a) {
    for (const auto& c : trusted)
      if (c.contains(a)) return true;
    return false;
  };
  if (!is_trusted(peer)) return peer;
  // Hops from right to left: each was added by the proxy after it.
  std::vector<std::string> hops;
  for (const auto& header : forwarded_for) {
    std::size_t pos = 0;
    while (pos <= header.size()) {
      auto comma = header.find(',', pos);
      if (comma == std::string::npos) comma = header.size();
      auto hop = header.substr(pos, comma - pos);
      while (!hop.empty() && (hop.front() == ' ' || hop.front() == '\t')) hop.erase(0, 1);
      while (!hop.empty() && (hop.back() == ' ' || hop.back() == '\t')) hop.pop_back();
      if (!hop.empty()) hops.push_back(hop.substr(0, 64));
      pos = comma + 1;
    }
  }
  std::string client = peer;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    client = *it;
    if (!is_trusted(*it)) break;
  }
  return client;
}

// ---- rate limits ----

bool RateLimiter::allow(const std::string& key, int per_minute) {
  if (per_minute <= 0) return true;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (buckets_.size() >= max_buckets_ && !buckets_.count(key)) {
    // Forget buckets that have refilled completely, and when that is not
    // enough the older half: a flood of new addresses cannot grow the map.
    for (auto it = buckets_.begin(); it != buckets_.end();)
      it = now - it->second.at > std::chrono::minutes(1) ? buckets_.erase(it) : std::next(it);
    if (buckets_.size() >= max_buckets_) {
      std::vector<std::chrono::steady_clock::time_point> times;
      times.reserve(buckets_.size());
      for (auto& [k, b] : buckets_) times.push_back(b.at);
      auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
      std::nth_element(times.begin(), middle, times.end());
      auto cut = *middle;
      for (auto it = buckets_.begin(); it != buckets_.end();)
        it = it->second.at <= cut ? buckets_.erase(it) : std::next(it);
    }
  }
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{double(per_minute), now});
  auto& b = it->second;
  if (!fresh) {
    double elapsed = std::chrono::duration<double>(now - b.at).count();
    b.tokens = std::min<double>(per_minute, b.tokens + elapsed * per_minute / 60.0);
    b.at = now;
  }
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

std::size_t RateLimiter::size() {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

// ---- requests and answers ----

void Hangup::on_gone(std::function<void()> fn) {
  std::unique_lock lock(mutex_);
  if (!gone_) {
    fn_ = std::move(fn);
    return;
  }
  lock.unlock();
  fn();
}

void Hangup::gone() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mutex_);
    if (gone_) return;
    gone_ = true;
    fn = std::move(fn_);
  }
  if (fn) fn();
}

bool Request::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
  return false;
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return {};
}

std::vector<std::string> Request::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0)
      out.push_back(v);
  return out;
}

std::string Request::param(const std::string& key) const {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::multimap<std::string, std::string> parse_query(std::string_view query) {
  std::multimap<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < query.size()) {
    auto amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    auto part = query.substr(pos, amp - pos);
    if (!part.empty()) {
      auto eq = part.find('=');
      auto key = percent_decode(part.substr(0, eq), true);
      auto value =
          eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1), true);
      out.emplace(std::move(key), std::move(value));
    }
    pos = amp + 1;
  }
  return out;
}

std::string decode_path(std::string_view path) { return percent_decode(path, false); }

void Response::set_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::set_content(std::string text, std::string type) {
  body = std::move(text);
  content_type = std::move(type);
}

Response error_response(int status, const std::string& text) {
  Response r;
  r.status = status;
  r.set_content(Json{{"error", text}}.dump(), "application/json");
  return r;
}

// ---- routing ----

void Router::add(const std::string& method, const std::string& pattern, Handler h) {
  add_async(method, pattern, [h = std::move(h)](std::shared_ptr<Request> req, Respond respond) {
    Response res;
    h(*req, res);
    respond(std::move(res));
  });
}

void Router::add_async(const std::string& method, const std::string& pattern, AsyncHandler h) {
  auto colon = pattern.find("/:");
  bool segment = colon != std::string::npos;
  routes_.push_back(
      {method, segment ? pattern.substr(0, colon + 1) : pattern, segment, std::move(h)});
}

std::size_t Router::body_limit(const std::string& path) const {
  return limit_of ? limit_of(path) : 4096;
}

void Router::handle(std::shared_ptr<Request> req, Respond respond) {
  // Headers every answer carries (set by `before`) go in front of the route's.
  auto base = std::make_shared<Response>();
  auto finish = [this, req, base, respond = std::move(respond)](Response res) {
    res.headers.insert(res.headers.begin(), base->headers.begin(), base->headers.end());
    if (after) after(*req, res);
    respond(std::move(res));
  };
  try {
    if (before && before(*req, *base)) {
      Response early = *base;
      base->headers.clear();
      finish(std::move(early));
      return;
    }
    // HEAD is answered as GET without the body (the core drops it).
    const std::string& method = req->method == "HEAD" ? std::string("GET") : req->method;
    for (const auto& r : routes_) {
      if (r.method != method) continue;
      if (r.segment) {
        if (req->path.size() <= r.prefix.size() || req->path.compare(0, r.prefix.size(), r.prefix))
          continue;
        auto rest = req->path.substr(r.prefix.size());
        if (rest.find('/') != std::string::npos) continue;
        req->match = rest;
      } else if (req->path != r.prefix) {
        continue;
      }
      r.handler(req, finish);
      return;
    }
    finish(error_response(404, "Not found"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s: %s\n", req->method.c_str(), e.what());
    finish(error_response(500, "The server had a problem. Try again soon."));
  }
}

// ---- the service's routes ----

namespace {

bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// The feed's wait: whole seconds, a larger number than 60 taken as 60.
std::optional<int> parse_wait(const std::string& text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  if (text.size() > 3) return 60;
  return std::min(60, std::stoi(text));
}

void send_json(Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

int status_of(Fault kind) {
  switch (kind) {
    case Fault::BadRequest:
      return 400;
    case Fault::SignedOut:
      return 401;
    case Fault::Refused:
    case Fault::NeedsPasskey:
      return 403;
    case Fault::NotFound:
      return 404;
    case Fault::Conflict:
      return 409;
    case Fault::CursorAhead:
      return 410;
    case Fault::TooLarge:
      return 413;
  }
  return 500;
}

// The one error body: { "error": text }, with a marker the program or the
// page acts on for the failures that have one.
void send_failure(Response& res, const Failure& f) {
  Json body = {{"error", f.message}};
  if (f.kind == Fault::CursorAhead) body["code"] = "cursor-ahead";
  if (f.kind == Fault::NeedsPasskey) body["reauth"] = true;
  send_json(res, status_of(f.kind), body);
}

void send(Response& res, const Reply& r) {
  if (r.failure) return send_failure(res, *r.failure);
  if (r.text.empty()) return send_json(res, 200, r.body);
  res.status = 200;
  res.set_content(r.text, "application/json");
}

void send_error(Response& res, int status, const std::string& text) {
  send_json(res, status, Json{{"error", text}});
}

// Largest body accepted on each path, checked before the body is read.
std::size_t body_limit(const std::string& path, const Service& service) {
  if (starts_with(path, "/api/records/")) return 4u << 20;
  if (starts_with(path, "/api/settings/")) return service.config().settings_limit * 2 + 1024;
  if (starts_with(path, "/app/webauthn/")) return 64u << 10;
  return 4096;
}

// Parses a JSON body; answers the client itself and returns false when the
// body is unusable.
bool read_json(const Request& req, Response& res, Json& out) {
  auto type = req.header("Content-Type");
  if (!starts_with(type, "application/json")) {
    send_error(res, 415, "Send JSON with the content type application/json");
    return false;
  }
  auto parsed = parse_json(req.body);
  if (!parsed.ok) {
    send_error(res, 400, parsed.error);
    return false;
  }
  out = std::move(parsed.value);
  return true;
}

std::string cookie_name(const Service& s) {
  return starts_with(s.config().origin, "https://") ? "__Host-pws" : "pws_session";
}

std::string session_cookie(const Request& req, const Service& s) {
  auto header = req.header("Cookie");
  auto name = cookie_name(s) + "=";
  std::size_t pos = 0;
  while (pos < header.size()) {
    while (pos < header.size() && (header[pos] == ' ' || header[pos] == ';')) ++pos;
    auto end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    auto part = header.substr(pos, end - pos);
    if (starts_with(part, name)) return part.substr(name.size());
    pos = end + 1;
  }
  return {};
}

void set_session_cookie(Response& res, const Service& s, const std::string& value,
                        std::int64_t max_age) {
  std::string c = cookie_name(s) + "=" + value +
                  "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(max_age);
  if (starts_with(s.config().origin, "https://")) c += "; Secure";
  res.set_header("Set-Cookie", c);
}

// A reply's new page session sets the cookie; an empty one expires it.
void send_with_session(Response& res, const Service& s, const Reply& reply) {
  if (reply.session)
    set_session_cookie(res, s, *reply.session,
                       reply.session->empty() ? 0 : s.config().session_ttl_ms / 1000);
  send(res, reply);
}

void page_headers(Response& res) {
  res.set_header("Content-Security-Policy", pages::kPolicy);
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
}

void log_line(const Request& req, const Response& res) {
  // Only the path: query strings can carry sign-in values.
  auto ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - req.started)
          .count();
  char when[32];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string path = req.path.size() > 200 ? req.path.substr(0, 200) + "…" : req.path;
  for (auto& c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  std::string method = req.method.substr(0, 16);
  std::fprintf(stderr, "%s %s %s %s %d %zu %.1fms\n", when, req.client.c_str(), method.c_str(),
               path.c_str(), res.status, res.body.size(), ms);
}

// The pull with an optional wait for the next commit of the account and
// app. Runs on the worker pool; a wait holds no thread.
class FeedPull;

// Waiters woken by the same commit that ask for the same page (account, app,
// cursor and limit) share one read: a push to an account that many computers
// follow costs one query, not one per computer. Each gets the answer that
// read gave, which is the answer its own pull would give.
class SharedPulls : public std::enable_shared_from_this<SharedPulls> {
 public:
  explicit SharedPulls(const Runtime& rt) : rt_(rt) {}
  // Queues the pull for a read; one read is scheduled per page.
  void woken(const std::shared_ptr<FeedPull>& pull);

 private:
  struct Batch {
    std::vector<std::shared_ptr<FeedPull>> pulls;
  };
  void read(const std::string& key, const std::shared_ptr<Batch>& batch);

  const Runtime& rt_;
  std::mutex mutex_;
  // Pages whose read is scheduled but has not begun: a waiter woken before
  // it begins joins it, one woken later gets a read of its own.
  std::unordered_map<std::string, std::shared_ptr<Batch>> pending_;
};

class FeedPull : public std::enable_shared_from_this<FeedPull> {
 public:
  FeedPull(Service& s, const Runtime& rt, std::shared_ptr<SharedPulls> shared, Auth auth,
           std::string app, std::optional<std::string> since, std::optional<std::string> limit,
           Respond respond)
      : s_(s),
        rt_(rt),
        shared_(std::move(shared)),
        auth_(std::move(auth)),
        app_(std::move(app)),
        since_(std::move(since)),
        limit_(std::move(limit)),
        respond_(std::move(respond)) {}

  void start(int wait_s) {
    Feed* feed = s_.feed();
    if (!feed || wait_s == 0) {
      look(true);
      return;
    }
    // Subscribed before the first look, so a commit between the look and
    // the wait still wakes it.
    std::weak_ptr<FeedPull> weak = shared_from_this();
    sub_ = feed->subscribe(auth_.account_id, app_, [weak] {
      if (auto self = weak.lock()) self->shared_->woken(self);
    });
    subscribed_ = true;
    cancel_timer_ =
        rt_.after(std::chrono::seconds(wait_s), [self = shared_from_this()] { self->look(true); });
    look(false);
  }

  // The client hung up: the wait ends at once, without an answer.
  void abandon() {
    Response gone;
    gone.status = kClientGone;
    answer(std::move(gone));
  }

  // What makes two pulls give the same answer.
  std::string page_key() const {
    std::string key = auth_.account_id;
    for (const auto* part : {&app_, since_ ? &*since_ : nullptr, limit_ ? &*limit_ : nullptr}) {
      key += '\n';
      if (part) key += "=" + *part;
    }
    return key;
  }
  bool done() const { return done_; }

  // A pull's answer, and whether it is a page without records.
  struct Page {
    Response res;
    bool empty = false;
  };
  Page pull() {
    Page page;
    try {
      auto reply =
          s_.get_records(auth_, app_, since_ ? &*since_ : nullptr, limit_ ? &*limit_ : nullptr);
      page.empty = reply.ok() && reply.no_records;
      send(page.res, reply);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: GET records: %s\n", e.what());
      page.res = error_response(500, "The server had a problem. Try again soon.");
    }
    return page;
  }

  // Answers with a pull's page, unless it is empty and the wait goes on.
  // True when it answered.
  bool offer(const Page& page, bool last) {
    if (page.empty && !last && !s_.feed()->closed()) return false;
    answer(page.res);
    return true;
  }

 private:
  void look(bool last) {
    if (done_) return;
    offer(pull(), last);
  }

  void answer(Response res) {
    if (done_.exchange(true)) return;
    if (subscribed_) s_.feed()->unsubscribe(sub_);
    if (cancel_timer_) cancel_timer_();
    // The connection is let go with the answer, not when this pull is.
    auto respond = std::move(respond_);
    respond(std::move(res));
  }

  Service& s_;
  const Runtime& rt_;
  std::shared_ptr<SharedPulls> shared_;
  Auth auth_;
  std::string app_;
  std::optional<std::string> since_, limit_;
  Respond respond_;
  std::atomic<bool> done_{false};
  std::uint64_t sub_ = 0;
  bool subscribed_ = false;
  std::function<void()> cancel_timer_;
};

void SharedPulls::woken(const std::shared_ptr<FeedPull>& pull) {
  auto key = pull->page_key();
  std::shared_ptr<Batch> scheduled;
  {
    std::lock_guard lock(mutex_);
    auto& batch = pending_[key];
    if (!batch) scheduled = batch = std::make_shared<Batch>();
    batch->pulls.push_back(pull);
  }
  if (scheduled)
    rt_.run([self = shared_from_this(), key, scheduled] { self->read(key, scheduled); });
}

void SharedPulls::read(const std::string& key, const std::shared_ptr<Batch>& batch) {
  {
    // From here on the batch takes no one: the read below may already
    // miss a commit that wakes a waiter now.
    std::lock_guard lock(mutex_);
    auto it = pending_.find(key);
    if (it != pending_.end() && it->second == batch) pending_.erase(it);
  }
  std::shared_ptr<FeedPull> reader;
  for (const auto& pull : batch->pulls)
    if (!pull->done()) {
      reader = pull;
      break;
    }
  if (!reader) return;
  auto page = reader->pull();
  for (const auto& pull : batch->pulls)
    if (!pull->done()) pull->offer(page, false);
}

}  // namespace

void install_routes(Router& router, Service& service, const HttpOptions& options,
                    RateLimiter& limiter, const Runtime& runtime) {
  Service* s = &service;
  const HttpOptions* o = &options;
  RateLimiter* rl = &limiter;
  const Runtime* rt = &runtime;
  auto shared_pulls = std::make_shared<SharedPulls>(runtime);

  router.limit_of = [s](const std::string& path) { return body_limit(path, *s); };

  router.before = [o, rl](const Request& req, Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    const bool api = starts_with(req.path, "/api/");
    if (api && req.has_header("Origin")) {
      auto origin = req.header("Origin");
      bool allowed = false;
      for (const auto& a : o->cors_origins) allowed = allowed || a == origin;
      res.set_header("Vary", "Origin");
      if (allowed) {
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Access-Control-Max-Age", "600");
      }
      if (req.method == "OPTIONS") {
        if (!allowed) {
          send_error(res, 403, "This origin may not call the service");
          return true;
        }
        res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "authorization, content-type");
        res.status = 204;
        return true;
      }
    }
    int per_minute = o->api_per_minute;
    std::string kind = "api";
    if (req.path == "/api/token")
      kind = "token", per_minute = o->token_per_minute;
    else if (starts_with(req.path, "/app/"))
      kind = "signin", per_minute = o->signin_per_minute;
    if (!rl->allow(kind + "|" + address_key(req.client), per_minute)) {
      res.set_header("Retry-After", "30");
      send_error(res, 429, "Too many requests. Try again soon.");
      return true;
    }
    return false;
  };
  if (o->log_requests) router.after = log_line;

  auto authed = [s](const Request& req, Response& res) -> std::optional<Auth> {
    auto header = req.header("Authorization");
    std::optional<Auth> auth;
    if (starts_with(header, "Bearer ")) auth = s->authenticate(header.substr(7));
    if (!auth) {
      res.set_header("WWW-Authenticate", "Bearer");
      send_error(res, 401, "Sign in again");
    }
    return auth;
  };
  auto with_auth = [authed](std::function<void(const Auth&, const Request&, Response&)> h) {
    return [authed, h = std::move(h)](const Request& req, Response& res) {
      if (auto auth = authed(req, res)) h(*auth, req, res);
    };
  };

  // A page POST must come from the service's own pages.
  auto same_origin = [s](const Request& req, Response& res) {
    if (req.header("Origin") != s->config().origin) {
      send_error(res, 403, "This request must come from the service's own page");
      return false;
    }
    return true;
  };

  router.add("GET", "/health", [s](const Request&, Response& res) {
    s->ping();
    send_json(res, 200, {{"status", "ok"}});
  });

  router.add("GET", "/static/site.js", [](const Request&, Response& res) {
    res.set_content(pages::kScript, "text/javascript; charset=utf-8");
  });
  router.add("GET", "/static/site.css", [](const Request&, Response& res) {
    res.set_content(pages::kStyle, "text/css; charset=utf-8");
  });

  router.add("GET", "/app/authorize", [s](const Request& req, Response& res) {
    page_headers(res);
    AuthorizeRequest a;
    std::pair<const char*, std::string*> fields[] = {
        {"app", &a.app},
        {"redirect_uri", &a.redirect_uri},
        {"state", &a.state},
        {"code_challenge", &a.code_challenge},
        {"code_challenge_method", &a.code_challenge_method},
        {"device", &a.device}};
    std::string reason;
    for (auto& [key, dest] : fields) {
      if (req.param_count(key) > 1) reason = "The sign-in request is malformed.";
      *dest = req.param(key);
    }
    if (reason.empty()) reason = s->check_authorize(a);
    if (!reason.empty()) {
      res.status = 400;
      res.set_content(pages::authorize_refused(reason), "text/html; charset=utf-8");
      return;
    }
    auto flow = s->create_authorize_flow(a);
    auto cancel = a.redirect_uri + "?error=access_denied&state=" + form_encode(a.state);
    std::string device = utf8_prefix(a.device, 80);
    if (device.empty()) device = "Unknown computer";
    res.set_content(pages::authorize(flow, device, a.app, cancel, s->config().signups),
                    "text/html; charset=utf-8");
  });

  auto flow_call = [s, same_origin](Reply (Service::*fn)(const std::string&, const Json&)) {
    return [s, same_origin, fn](const Request& req, Response& res) {
      if (!same_origin(req, res)) return;
      Json body;
      if (!read_json(req, res, body)) return;
      std::string flow;
      if (body.is_object() && body.contains("flow") && body["flow"].is_string())
        flow = body["flow"].get<std::string>();
      send_with_session(res, *s, (s->*fn)(flow, body));
    };
  };
  router.add("POST", "/app/webauthn/register/options", flow_call(&Service::register_options));
  router.add("POST", "/app/webauthn/register/verify", flow_call(&Service::register_verify));
  router.add("POST", "/app/webauthn/login/options", flow_call(&Service::login_options));
  router.add("POST", "/app/webauthn/login/verify", flow_call(&Service::login_verify));

  router.add("GET", "/", [s](const Request& req, Response& res) {
    page_headers(res);
    auto account = s->session_account(session_cookie(req, *s));
    if (account) {
      res.set_content(pages::account(s->account_overview(*account)), "text/html; charset=utf-8");
    } else {
      res.set_content(pages::account_sign_in(s->create_account_flow(), s->config().signups),
                      "text/html; charset=utf-8");
    }
  });

  auto account_call =
      [s, same_origin](
          std::function<Reply(Service&, const Account&, const Json&, const std::string&)> fn) {
        return [s, same_origin, fn](const Request& req, Response& res) {
          if (!same_origin(req, res)) return;
          Json body;
          if (!read_json(req, res, body)) return;
          auto session = session_cookie(req, *s);
          auto account = s->session_account(session);
          if (!account) {
            send_error(res, 401, "Sign in again");
            return;
          }
          send_with_session(res, *s, fn(*s, *account, body, session));
        };
      };
  router.add("POST", "/account/api/signins/revoke",
             account_call([](Service& sv, const Account& a, const Json& b, const std::string&) {
               return sv.revoke_signin(a, b);
             }));
  router.add("POST", "/account/api/reset-sync",
             account_call([](Service& sv, const Account& a, const Json&, const std::string&) {
               return sv.reset_sync(a);
             }));
  router.add("POST", "/account/api/delete",
             account_call([](Service& sv, const Account& a, const Json&, const std::string&) {
               return sv.delete_account(a);
             }));
  router.add("POST", "/account/api/logout",
             account_call([](Service& sv, const Account&, const Json&, const std::string& session) {
               return sv.end_session(session);
             }));

  router.add("POST", "/api/token", [s](const Request& req, Response& res) {
    Json body;
    if (!read_json(req, res, body)) return;
    send(res, s->token(body));
  });
  router.add("POST", "/api/logout", with_auth([s](const Auth& a, const Request&, Response& res) {
               send(res, s->logout(a));
             }));
  router.add("GET", "/api/vault", with_auth([s](const Auth& a, const Request&, Response& res) {
               send(res, s->get_vault(a));
             }));
  router.add("PUT", "/api/vault", with_auth([s](const Auth& a, const Request& req, Response& res) {
               Json body;
               if (!read_json(req, res, body)) return;
               send(res, s->put_vault(a, body));
             }));
  router.add_async(
      "GET", "/api/records/:app",
      [s, rt, authed, shared_pulls](std::shared_ptr<Request> req, Respond respond) {
        Response res;
        auto auth = authed(*req, res);
        if (!auth) return respond(std::move(res));
        for (const char* key : {"since", "limit", "wait"}) {
          if (req->param_count(key) > 1)
            return respond(error_response(400, std::string(key) + " is given twice"));
        }
        int wait_s = 0;
        if (req->has_param("wait")) {
          auto w = parse_wait(req->param("wait"));
          if (!w)
            return respond(
                error_response(400, "wait must be a whole number of seconds from 0 to 60"));
          wait_s = *w;
        }
        auto opt = [&](const char* key) {
          return req->has_param(key) ? std::optional<std::string>(req->param(key)) : std::nullopt;
        };
        auto pull = std::make_shared<FeedPull>(*s, *rt, shared_pulls, *auth, req->match,
                                               opt("since"), opt("limit"), std::move(respond));
        pull->start(wait_s);
        req->hangup.on_gone([weak = std::weak_ptr<FeedPull>(pull)] {
          if (auto p = weak.lock()) p->abandon();
        });
      });
  router.add("POST", "/api/records/:app",
             with_auth([s](const Auth& a, const Request& req, Response& res) {
               Json body;
               if (!read_json(req, res, body)) return;
               send(res, s->post_records(a, req.match, body));
             }));
  router.add("GET", "/api/settings/:app",
             with_auth([s](const Auth& a, const Request& req, Response& res) {
               send(res, s->get_settings(a, req.match));
             }));
  router.add("PUT", "/api/settings/:app",
             with_auth([s](const Auth& a, const Request& req, Response& res) {
               Json body;
               if (!read_json(req, res, body)) return;
               send(res, s->put_settings(a, req.match, body));
             }));
}

}  // namespace pws
