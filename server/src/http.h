// The service's HTTP routes over the network core (net.h): CORS, body
// limits, rate limits, client addresses behind trusted proxies, one log
// line per request, and the JSON error shape { "error": text }.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service.h"

namespace pws {

// An address range of trusted proxies, "10.0.0.0/8" or "fd00::/8" (a bare
// address is one host).
class Cidr {
 public:
  static std::optional<Cidr> parse(std::string_view text);
  bool contains(std::string_view address) const;

 private:
  unsigned char bytes_[16] = {};
  int bits_ = 0;
  bool v6_ = false;
};

// Parses an IPv4 or IPv6 address (an IPv4-mapped IPv6 address counts as
// IPv4) into 16 bytes; false when it is none.
bool parse_address(std::string_view text, unsigned char out[16], bool& v6);
// The key a client is counted under: its IPv4 address, or the /64 of its
// IPv6 address. Text that is no address is kept (cut to 64 characters).
std::string address_key(std::string_view address);

struct HttpOptions {
  // Origins answered with CORS headers on /api/: the program's own page
  // origin and the service's own.
  std::vector<std::string> cors_origins = {"paperwick://app"};
  // Requests per minute and client address, per kind of call.
  int token_per_minute = 60;
  int signin_per_minute = 60;
  // Other /api/ and page calls; 0 leaves them unlimited (several devices of
  // a team may share one address behind a NAT or a proxy).
  int api_per_minute = 0;
  // Proxies whose X-Forwarded-For is believed: the client is the right-most
  // hop that is not one of them.
  std::vector<Cidr> trusted_proxies;
  bool log_requests = true;
};

// The client's address: the peer, or behind trusted proxies the right-most
// X-Forwarded-For hop that is not a trusted proxy.
std::string client_address(const std::string& peer, const std::vector<std::string>& forwarded_for,
                           const std::vector<Cidr>& trusted);

class RateLimiter {
 public:
  explicit RateLimiter(std::size_t max_buckets = 100000) : max_buckets_(max_buckets) {}
  // True when a call of this kind from this address may go ahead now.
  bool allow(const std::string& key, int per_minute);
  std::size_t size();

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point at;
  };
  std::size_t max_buckets_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// Tells a request's handler that its client went away before the answer
// (closed or reset the connection). Thread-safe.
class Hangup {
 public:
  // fn runs once, on the thread that notices the hang-up, or at once when
  // the client has gone already. A later call replaces an earlier fn.
  void on_gone(std::function<void()> fn);
  void gone();
  // Set by the connection: runs once a handler asks to hear of a hang-up,
  // so that only such requests have their connection watched.
  void set_watcher(std::function<void()> watcher);

 private:
  std::mutex mutex_;
  bool gone_ = false;
  std::function<void()> fn_, watcher_;
};

// The status of an answer given up because its client hung up: never
// sent, only logged (as other servers log it).
inline constexpr int kClientGone = 499;

struct Request {
  std::string method;
  std::string path;  // percent-decoded, without the query
  std::multimap<std::string, std::string> params;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer;    // the connection's remote address
  std::string client;  // the client's address (after trusted proxies)
  std::string match;   // the path segment a route's ":name" took
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // A handler that may wait long (the feed) gives up when the client goes.
  mutable Hangup hangup;

  bool has_header(std::string_view name) const;
  // The first header of this name (any case), or "".
  std::string header(std::string_view name) const;
  std::vector<std::string> header_values(std::string_view name) const;
  bool has_param(const std::string& key) const { return params.count(key) > 0; }
  std::size_t param_count(const std::string& key) const { return params.count(key); }
  std::string param(const std::string& key) const;
};

// Splits "a=1&b=x%20y" into decoded pairs ("+" is a space).
std::multimap<std::string, std::string> parse_query(std::string_view query);
// Percent-decoding of a path ("+" stays).
std::string decode_path(std::string_view path);

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type;
  bool close = false;  // end the connection after this answer

  void set_header(std::string name, std::string value);
  void set_content(std::string text, std::string type);
};

// What routes need from the core: the worker pool and timers.
struct Runtime {
  // Runs fn on the worker pool (database work).
  std::function<void(std::function<void()>)> run;
  // Runs fn on the worker pool after the delay, unless the returned
  // function is called first.
  std::function<std::function<void()>(std::chrono::milliseconds, std::function<void()>)> after;
};

using Respond = std::function<void(Response)>;

class Router {
 public:
  using Handler = std::function<void(const Request&, Response&)>;
  // Answers through respond, now or later from any thread.
  using AsyncHandler = std::function<void(std::shared_ptr<Request>, Respond)>;

  // pattern: an exact path, or one ending in "/:name" that takes one
  // non-empty segment without "/".
  void add(const std::string& method, const std::string& pattern, Handler h);
  void add_async(const std::string& method, const std::string& pattern, AsyncHandler h);

  // Called with the head read: the largest body this request may send.
  std::size_t body_limit(const std::string& path) const;
  // Handles a whole request on the calling worker thread; respond is called
  // exactly once, perhaps later from another thread.
  void handle(std::shared_ptr<Request> req, Respond respond);

  std::function<std::size_t(const std::string&)> limit_of;
  std::function<bool(const Request&, Response&)> before;  // true: answered
  std::function<void(const Request&, Response&)> after;   // every answer

 private:
  struct Route {
    std::string method, prefix;
    bool segment;
    AsyncHandler handler;
  };
  std::vector<Route> routes_;
};

// Installs every route of the service. service, options, limiter and
// runtime must outlive the router.
void install_routes(Router& router, Service& service, const HttpOptions& options,
                    RateLimiter& limiter, const Runtime& runtime);

// The JSON error answer.
Response error_response(int status, const std::string& text);

}  // namespace pws
