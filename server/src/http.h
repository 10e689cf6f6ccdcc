// HTTP routes of the service on cpp-httplib: CORS, body limits, rate limits,
// one log line per request, and the JSON error shape { "error": text }.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service.h"

namespace pws {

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
  // Take the client address from X-Forwarded-For (behind a reverse proxy).
  bool trust_proxy = false;
  bool log_requests = true;
};

class RateLimiter {
 public:
  // True when a call of this kind from this address may go ahead now.
  bool allow(const std::string& key, int per_minute);

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mutex_;
  std::map<std::string, Bucket> buckets_;
};

// Installs every route and handler on svr. service and options must outlive it.
void install_routes(httplib::Server& svr, Service& service, const HttpOptions& options,
                    RateLimiter& limiter);

}  // namespace pws
