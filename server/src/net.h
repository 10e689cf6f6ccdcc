// The network core: HTTP/1.1 (and HTTPS) on Boost.Beast over Asio. A few
// event threads hold every connection; requests run on a small worker pool,
// so a connection that waits (a slow sender, a pull waiting for the next
// change) costs memory, not a thread. It keeps the edges of a public
// service: deadlines for the request head and body, an idle keep-alive
// timeout, per-address and global connection caps, and bodies refused by
// their declared or counted size before they are read.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http.h"

namespace pws {

struct NetOptions {
  std::string host = "127.0.0.1";
  int port = 8787;  // 0 picks a free one
  std::string tls_cert, tls_key;
  int event_threads = 1;
  int workers = 4;
  std::chrono::milliseconds head_timeout{10000};
  std::chrono::milliseconds body_timeout{60000};
  std::chrono::milliseconds idle_timeout{60000};
  std::size_t max_connections = 20000;
  std::size_t per_address = 64;
  std::size_t header_limit = 16384;
  // Connections from these are proxies: not held to the per-address cap.
  std::vector<Cidr> trusted_proxies;
};

class NetServer {
 public:
  // Binds; throws std::runtime_error with a readable text on failure.
  NetServer(const NetOptions& options, Router& router);
  ~NetServer();
  NetServer(const NetServer&) = delete;

  int port() const;
  const Runtime& runtime() const;
  // Serves until stop(); returns once the requests in flight are answered.
  void run();
  // Stops accepting and ends the service after the requests in flight;
  // callable from any thread.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Raises the open-file limit to the hard limit; returns the new soft limit.
std::size_t raise_file_limit();

}  // namespace pws
