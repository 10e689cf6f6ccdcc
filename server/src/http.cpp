/*
 * Parses IP addresses and CIDR ranges to find a request's client behind trusted proxies, meters
 * calls per key with token buckets, lets a handler hear of client hang-ups, parses headers and
 * query strings, and routes requests. Router::handle sends every answer through one finish
 * closure: headers set by `before` are put in front, then `after` sees the answer, including 404s
 * and 500s. Synchronous handlers are wrapped as asynchronous ones, so routing deals with one kind.
 * Routes match in the order they were added.
 */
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
  // 45 characters is the longest IPv6 text, with an IPv4 tail included; longer input cannot be an
  // address.
  if (text.empty() || text.size() > 45) return false;
  std::string s(text);
  // Accepts the bracketed form "[::1]" as well.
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
  // Returning here also avoids reading a[16] for /128, or past the used bytes for /32.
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
  // Clears the interface half, so "2001:db8::1" and "2001:db8::2" both count as "2001:db8::/64".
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
  // Only a trusted peer's X-Forwarded-For is read; otherwise the header is ignored.
  if (!is_trusted(peer)) return peer;
  // Hops from right to left: each was added by the proxy after it.
  std::vector<std::string> hops;
  for (const auto& header : forwarded_for) {
    std::size_t pos = 0;
    // `<=` lets the final segment after the last comma be read; pos ends at size + 1.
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
  // Zero or less means unlimited, and no bucket is made.
  if (per_minute <= 0) return true;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // Pruning happens only when the map is full and a new key would be added.
  if (buckets_.size() >= max_buckets_ && !buckets_.count(key)) {
    // Forget buckets that have refilled completely, and when that is not
    // enough the older half: a flood of new addresses cannot grow the map.
    for (auto it = buckets_.begin(); it != buckets_.end();)
      it = now - it->second.at > std::chrono::minutes(1) ? buckets_.erase(it) : std::next(it);
    if (buckets_.size() >= max_buckets_) {
      std::vector<std::chrono::steady_clock::time_point> times;
      times.reserve(buckets_.size());
      for (auto& [k, b] : buckets_) times.push_back(b.at);
      // The median time splits the buckets; every bucket at or before it is erased, which is at
      // least half of them.
      auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
      std::nth_element(times.begin(), middle, times.end());
      auto cut = *middle;
      for (auto it = buckets_.begin(); it != buckets_.end();)
        it = it->second.at <= cut ? buckets_.erase(it) : std::next(it);
    }
  }
  // A new bucket starts full. At 60 per minute, 60 calls pass at once and then about one per
  // second.
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{double(per_minute), now});
  auto& b = it->second;
  if (!fresh) {
    double elapsed = std::chrono::duration<double>(now - b.at).count();
    // Example at 60 per minute: 0.2 tokens plus 2 s elapsed gives 2.2, so the call passes and 1.2
    // remain. The cap keeps a long pause from banking more than one minute's allowance.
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
  // The watcher is moved out, so it runs at most once, for the first handler that asks; it runs
  // outside the lock.
  if (!gone_) {
    fn_ = std::move(fn);
    auto watcher = std::move(watcher_);
    watcher_ = nullptr;
    lock.unlock();
    if (watcher) watcher();
    return;
  }
  lock.unlock();
  // The hang-up came first, so fn runs now on the caller's thread rather than being stored.
  fn();
}

void Hangup::set_watcher(std::function<void()> watcher) {
  std::lock_guard lock(mutex_);
  watcher_ = std::move(watcher);
}

void Hangup::gone() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mutex_);
    // Only the first call runs fn; moving it out keeps a later on_gone from seeing a stale one.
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
    // A '%' needs two hex digits after it, or it is kept as is: "%41" gives 'A', while "%4" at the
    // end stays literal. "%2B" gives '+', not a space, because the plus test looks only at the raw
    // character.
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

// "a=1&&b" gives a→"1" and b→"": empty parts are skipped, and a key without '=' gets an empty
// value. Repeated keys are all kept, and param_count can count them.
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
    // A synchronous handler starts from a default 200 answer and responds as soon as it returns.
    Response res;
    h(*req, res);
    respond(std::move(res));
  });
}

void Router::add_async(const std::string& method, const std::string& pattern, AsyncHandler h) {
  // "/api/records/:app" becomes prefix "/api/records/": colon + 1 keeps the slash. Anything after
  // "/:" is dropped from matching.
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
  // finish holds req and base by shared_ptr, so it stays valid when a handler calls it later from
  // another thread.
  auto finish = [this, req, base, respond = std::move(respond)](Response res) {
    res.headers.insert(res.headers.begin(), base->headers.begin(), base->headers.end());
    if (after) after(*req, res);
    respond(std::move(res));
  };
  try {
    if (before && before(*req, *base)) {
      Response early = *base;
      // The early answer already carries these headers, so base is cleared to keep finish from
      // adding them twice.
      base->headers.clear();
      finish(std::move(early));
      return;
    }
    // HEAD is answered as GET without the body (the core drops it).
    const std::string& method = req->method == "HEAD" ? std::string("GET") : req->method;
    for (const auto& r : routes_) {
      if (r.method != method) continue;
      if (r.segment) {
        // The path must be longer than the prefix so that the segment is non-empty; a non-zero
        // compare means the prefix differs.
        if (req->path.size() <= r.prefix.size() || req->path.compare(0, r.prefix.size(), r.prefix))
          continue;
        auto rest = req->path.substr(r.prefix.size());
        // "/api/records/x/y" skips this route, because the segment may not hold a '/'.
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

}  // namespace pws
