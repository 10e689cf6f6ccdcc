/*
 * Serves HTTP/1.1, optionally over TLS, on Boost.Asio. An accept loop on the I/O context admits
 * each connection against a global and a per-address count, and one Session per connection reads
 * the head and body under separate deadlines and size limits, posts the request to the worker pool
 * where the Router runs, and writes the answer back on the connection's strand. While a request is
 * handled the socket is watched, so a client that disconnects can end a long pull early. stop()
 * closes the acceptor and lets requests in flight finish for up to 25 seconds.
 */
#include "net.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace pws {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Texts for refusals made before a request reaches the router; any other status gets a generic
// text.
const char* reason_text(int status) {
  switch (status) {
    case 400:
      return "Bad request";
    case 408:
      return "The request took too long";
    case 413:
      return "The request is too large";
    case 431:
      return "The request headers are too large";
    case 503:
      return "The server is busy. Try again soon.";
    default:
      return "Request failed";
  }
}

}  // namespace

struct NetServer::Impl {
  // The pool has at least one thread even when workers is zero or negative.
  Impl(const NetOptions& o, Router& r) : options(o), router(r), pool(std::max(1, o.workers)) {}

  NetOptions options;
  Router& router;
  net::io_context ioc;
  net::thread_pool pool;
  std::optional<net::ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  net::steady_timer accept_pause{ioc};
  net::steady_timer stop_timer{ioc};
  Runtime runtime;
  std::atomic<bool> stopping{false};
  // Requests handed to the router whose answer is not yet written; stop_when_idle waits for it to
  // reach zero.
  std::atomic<long> in_flight{0};

  std::mutex count_mutex;
  std::size_t connections = 0;
  // Open connections per address key; entries are erased when their count returns to zero, so the
  // map holds only keys with live connections.
  std::unordered_map<std::string, std::size_t> per_address;

  // A peer inside any trusted proxy range; such connections count only toward the global limit,
  // never per address.
  bool trusted_peer(const std::string& peer) const {
    for (const auto& c : options.trusted_proxies)
      if (c.contains(peer)) return true;
    return false;
  }

  // Counts a new connection; an empty text when it may stay, else why not.
  std::string admit(const std::string& key, bool proxy) {
    std::lock_guard lock(count_mutex);
    if (connections >= options.max_connections) return "The server is busy. Try again soon.";
    // operator[] inserts a zero entry for a new key; if the check still fails at zero (a
    // per_address limit of 0), the entry is erased again so refused keys do not pile up.
    if (!proxy && per_address[key] >= options.per_address) {
      if (per_address[key] == 0) per_address.erase(key);
      return "Too many connections from this address";
    }
    ++connections;
    if (!proxy) ++per_address[key];
    return {};
  }
  void release(const std::string& key, bool proxy) {
    std::lock_guard lock(count_mutex);
    --connections;
    if (!proxy) {
      auto it = per_address.find(key);
      if (it != per_address.end() && --it->second == 0) per_address.erase(it);
    }
  }

  void accept();
  // Polls every 20 ms until no request is in flight or the deadline has passed, then stops the
  // event loop.
  void stop_when_idle(std::chrono::steady_clock::time_point deadline) {
    if (in_flight == 0 || std::chrono::steady_clock::now() > deadline) {
      ioc.stop();
      return;
    }
    stop_timer.expires_after(std::chrono::milliseconds(20));
    stop_timer.async_wait([this, deadline](error_code) { stop_when_idle(deadline); });
  }
  template <class Stream>
  void start_session(Stream stream, std::string peer, std::string key, bool proxy);
};

namespace {

// One connection: reads a request (head under one deadline, body under
// another, both under their limits), hands it to the router on the worker
// pool, writes the answer, and waits for the next under the idle timeout.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(NetServer::Impl& server, Stream stream, std::string peer, std::string key, bool proxy)
      : server_(server),
        stream_(std::move(stream)),
        peer_(std::move(peer)),
        key_(std::move(key)),
        proxy_(proxy) {}
  // The counts are released when the last handler holding the session ends, whichever path closed
  // the connection.
  ~Session() { server_.release(key_, proxy_); }

  void start() {
    // With TLS the handshake runs first under the head timeout; if it fails no handler keeps the
    // session, and destroying it closes the socket.
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      lowest().expires_after(server_.options.head_timeout);
      stream_.async_handshake(net::ssl::stream_base::server,
                              [self = this->shared_from_this()](error_code ec) {
                                if (!ec) self->wait_for_request(true);
                              });
    } else {
      wait_for_request(true);
    }
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // Waits for the first bytes of the next request: the idle timeout on a
  // kept-alive connection, the head deadline on a new one.
  void wait_for_request(bool first) {
    // After stop() no further request is read on a kept-alive connection.
    if (server_.stopping) return close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.header_limit));
    // The path's own limit is set once the head is read.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // Bytes already buffered, such as a pipelined request, go straight to the head read without
    // waiting on the socket.
    if (buffer_.size() > 0) return read_head();
    lowest().expires_after(first ? server_.options.head_timeout : server_.options.idle_timeout);
    // This first read only waits for something to arrive, so the idle timeout covers a quiet
    // kept-alive connection and the head deadline restarts once a byte comes.
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](error_code ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->read_head();
                            });
  }

  void read_head() {
    started_ = std::chrono::steady_clock::now();
    lowest().expires_after(server_.options.head_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(error_code ec) {
    // Oversized headers get 431, a head not done by its deadline 408, a peer that closed or reset
    // is just dropped, and any other parse error 400.
    if (ec == http::error::header_limit) return refuse(431);
    if (ec == beast::error::timeout) return refuse(408);
    if (ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted)
      return close();
    if (ec) return refuse(400);
    auto& head = parser_->get();
    auto target = std::string(head.target());
    auto q = target.find('?');
    req_ = std::make_shared<Request>();
    req_->started = started_;
    req_->method = std::string(head.method_string());
    // The target is split on its raw "?" before decoding, so an encoded question mark stays inside
    // the path.
    req_->path = decode_path(std::string_view(target).substr(0, q));
    if (q != std::string::npos) req_->params = parse_query(std::string_view(target).substr(q + 1));
    for (const auto& field : head)
      req_->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req_->peer = peer_;
    // peer stays the socket's own address; client is derived from it, the X-Forwarded-For values
    // and the trusted proxy ranges.
    req_->client = client_address(peer_, req_->header_values("X-Forwarded-For"),
                                  server_.options.trusted_proxies);
    keep_alive_ = parser_->keep_alive();
    // The body is refused by its declared size before a byte of it is read,
    // and by its counted size when it comes chunked.
    auto limit = server_.router.body_limit(req_->path);
    // With a route limit of 1048576 and a Content-Length of 2000000 the answer is 413 before any
    // body byte is read.
    if (auto length = parser_->content_length(); length && *length > limit) return refuse(413);
    parser_->body_limit(limit);
    // A request with no body, or one whose body came with the head, is already complete and skips
    // the body read.
    if (parser_->is_done()) return dispatch();
    lowest().expires_after(server_.options.body_timeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(error_code ec) {
    if (ec == http::error::body_limit) return refuse(413);
    if (ec == beast::error::timeout) return refuse(408);
    if (ec) return close();
    dispatch();
  }

  void dispatch() {
    // No deadline while the handler runs, since a pull may wait long; the hang-up watch takes its
    // place.
    lowest().expires_never();
    req_->body = std::move(parser_->get().body());
    ++server_.in_flight;
    // req_ is emptied here, so a refusal later on this connection logs "-" or the next request,
    // never this one.
    auto req = std::move(req_);
    // While a request that may wait long (a pull of the feed) is handled,
    // the connection is watched: a client that hangs up frees it at once.
    active_ = req;
    hung_up_ = false;
    // watch_round_ ties the watcher to this request: a callback left from an earlier request finds
    // a newer round and does nothing.
    auto round = ++watch_round_;
    // The watcher, once invoked through the request's hangup object, posts to the connection's
    // executor and starts watching only if this request is still active; it holds a weak pointer,
    // so a session that has ended is not kept alive by it.
    req->hangup.set_watcher([weak = this->weak_from_this(), round] {
      if (auto self = weak.lock())
        net::post(self->stream_.get_executor(), [self, round] {
          if (round == self->watch_round_ && self->active_) {
            self->watching_ = true;
            self->watch(round);
          }
        });
    });
    // The router runs on the pool, off the event threads; its answer is posted back to the
    // connection's executor so writing never runs alongside the watch handlers.
    net::post(server_.pool, [self = this->shared_from_this(), req] {
      self->server_.router.handle(req, [self, head = req->method == "HEAD"](Response res) {
        net::post(self->stream_.get_executor(), [self, head, res = std::move(res)]() mutable {
          self->write(std::move(res), head);
        });
      });
    });
  }

  // Waits until the socket can be read while a request is handled. Nothing
  // is read: bytes that come (a pipelined request, a TLS record) stay for
  // the next request.
  void watch(unsigned round) {
    lowest().socket().async_wait(
        tcp::socket::wait_read,
        [self = this->shared_from_this(), round](error_code ec) { self->on_readable(ec, round); });
  }

  // A read error or a zero-byte peek (an orderly close) means the client is gone; a would-block or
  // interrupted peek goes back to waiting.
  void on_readable(error_code ec, unsigned round) {
    if (round != watch_round_ || !active_ || ec == net::error::operation_aborted) return;
    if (ec) return hang_up();
    int fd = lowest().socket().native_handle();
    char byte;
    auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return hang_up();
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return watch(round);
      return hang_up();
    }
    // Bytes wait unread, so readiness says nothing more: whether the client
    // has closed its side is asked again every second.
    pollfd p{fd, POLLRDHUP, 0};
    // POLLRDHUP reports a peer that closed its side even while unread bytes sit in the buffer; a
    // zero timeout makes this a check, not a wait.
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return hang_up();
    if (!recheck_) recheck_.emplace(stream_.get_executor());
    recheck_->expires_after(std::chrono::seconds(1));
    // A cancelled recheck, from stop_watching, is ignored.
    recheck_->async_wait([self = this->shared_from_this(), round](error_code e) {
      if (!e) self->on_readable({}, round);
    });
  }

  // The client went away: the handler hears of it (a waiting pull ends at
  // once) and no answer is written.
  void hang_up() {
    // hung_up_ lets write() drop the answer when the handler reports kClientGone.
    hung_up_ = true;
    auto req = active_;
    req->hangup.gone();
  }

  void stop_watching() {
    // Bumping the round makes any pending watch or recheck callback return without acting, even if
    // it completes after this.
    ++watch_round_;
    active_.reset();
    if (!watching_) return;
    watching_ = false;
    error_code ec;
    // Cancelling the socket ends the pending readiness wait with operation_aborted, which
    // on_readable ignores.
    lowest().socket().cancel(ec);
    if (recheck_) recheck_->cancel();
  }

  void write(Response r, bool head) {
    stop_watching();
    // Only an answer marked kClientGone is dropped after a hang-up; any other answer is still
    // written and simply succeeds or fails on the socket.
    if (hung_up_ && r.status == kClientGone) {
      --server_.in_flight;
      return close();
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(r.status));
    for (auto& [k, v] : r.headers) res->insert(k, v);
    if (!r.content_type.empty()) res->set(http::field::content_type, r.content_type);
    res->body() = std::move(r.body);
    res->prepare_payload();
    // prepare_payload ran with the body present, so a HEAD answer carries the Content-Length the
    // GET would have.
    if (head) res->body().clear();
    // The connection is kept only if the client asked for it, the handler did not ask to close,
    // and the server is not stopping.
    bool keep = keep_alive_ && !r.close && !server_.stopping;
    res->keep_alive(keep);
    // The write is bounded by the body timeout, so a client that stops reading cannot hold the
    // connection forever.
    lowest().expires_after(server_.options.body_timeout);
    http::async_write(stream_, *res,
                      [self = this->shared_from_this(), res, keep](error_code ec, std::size_t) {
                        --self->server_.in_flight;
                        if (ec || !keep) return self->close();
                        // in_flight drops only once the answer is fully written or has failed, so
                        // stopping waits for writes as well.
                        self->wait_for_request(false);
                      });
  }

  // Answers an unusable request with a JSON error and ends the connection.
  void refuse(int status) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(status));
    res->set(http::field::content_type, "application/json");
    res->set(http::field::cache_control, "no-store");
    res->body() = Json{{"error", reason_text(status)}}.dump();
    res->prepare_payload();
    res->keep_alive(false);
    // Refusals never reach the router, so its after hook is called here to log them; before a head
    // is parsed req_ is null and method and path show as "-".
    if (server_.router.after) {
      Request req;
      req.started = started_;
      req.method = req_ ? req_->method : "-";
      req.path = req_ ? req_->path : "-";
      req.client = req_ ? req_->client : peer_;
      Response shown;
      shown.status = status;
      shown.body = res->body();
      server_.router.after(req, shown);
    }
    lowest().expires_after(std::chrono::seconds(5));
    http::async_write(stream_, *res,
                      [self = this->shared_from_this(), res](error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->linger();
                      });
  }

  // After a refusal the client may still be sending: what it sends is read
  // and dropped for a moment, so that it gets the answer rather than a reset.
  void linger() {
    error_code ec;
    // Only sending is shut, so the client sees the end of the answer while its own side stays open
    // to be drained.
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest().expires_after(std::chrono::seconds(2));
    drained_ = 0;
    drain();
  }
  void drain() {
    // The scratch buffer is shared into the handler so it lives as long as the asynchronous read.
    auto scratch = std::make_shared<std::array<char, 65536>>();
    lowest().async_read_some(net::buffer(*scratch), [self = this->shared_from_this(), scratch](
                                                        error_code ec, std::size_t n) {
      self->drained_ += n;
      // Draining ends on any error, at the 2-second deadline, or after more than 16 << 20 =
      // 16777216 bytes.
      if (ec || self->drained_ > (16u << 20)) return self->close();
      self->drain();
    });
  }

  void close() {
    error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest().close();
  }

  NetServer::Impl& server_;
  Stream stream_;
  std::string peer_, key_;
  bool proxy_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Request> req_;
  // The request being handled, while the connection is watched.
  std::shared_ptr<Request> active_;
  unsigned watch_round_ = 0;
  bool watching_ = false, hung_up_ = false;
  std::optional<net::steady_timer> recheck_;
  bool keep_alive_ = true;
  std::size_t drained_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace

template <class Stream>
void NetServer::Impl::start_session(Stream stream, std::string peer, std::string key, bool proxy) {
  std::make_shared<Session<Stream>>(*this, std::move(stream), std::move(peer), std::move(key),
                                    proxy)
      ->start();
}

void NetServer::Impl::accept() {
  // Each connection gets its own strand, so one session's handlers never run at once even with
  // several event threads.
  acceptor->async_accept(net::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
    // Once stop() closes the acceptor, the pending accept completes and the loop ends here.
    if (stopping || !acceptor->is_open()) return;
    if (ec) {
      // Out of file handles: pause instead of spinning on the error.
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
        accept_pause.expires_after(std::chrono::milliseconds(100));
        accept_pause.async_wait([this](error_code) { accept(); });
        return;
      }
      return accept();
    }
    error_code e;
    auto remote = socket.remote_endpoint(e);
    std::string peer = e ? "?" : remote.address().to_string();
    // An IPv4 client on a dual-stack socket arrives as ::ffff:a.b.c.d and is turned back into
    // a.b.c.d, so counts and proxy ranges see its IPv4 form.
    if (!e && remote.address().is_v6() && remote.address().to_v6().is_v4_mapped())
      peer = net::ip::make_address_v4(net::ip::v4_mapped, remote.address().to_v6()).to_string();
    bool proxy = trusted_peer(peer);
    auto key = address_key(peer);
    auto refused = admit(key, proxy);
    if (!refused.empty()) {
      // A short answer written without waiting; the socket is closed anyway.
      auto body = Json{{"error", refused}}.dump();
      auto text =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
          "Retry-After: 5\r\nConnection: close\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::send(socket.native_handle(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      socket.close(e);
      return accept();
    }
    socket.set_option(tcp::no_delay(true), e);
    if (tls)
      start_session(
          beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls), peer,
          key, proxy);
    else
      start_session(beast::tcp_stream(std::move(socket)), peer, key, proxy);
    // The next accept is queued after the session starts, keeping exactly one accept pending at a
    // time.
    accept();
  });
}

NetServer::NetServer(const NetOptions& options, Router& router)
    : impl_(std::make_unique<Impl>(options, router)) {
  auto& im = *impl_;
  if (!options.tls_cert.empty()) {
    im.tls.emplace(net::ssl::context::tls_server);
    try {
      // Only TLS 1.2 and newer are offered.
      im.tls->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                          net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                          net::ssl::context::no_tlsv1_1);
      im.tls->use_certificate_chain_file(options.tls_cert);
      im.tls->use_private_key_file(options.tls_key, net::ssl::context::pem);
    } catch (const std::exception&) {
      throw std::runtime_error("cannot load the TLS certificate or key");
    }
  }
  error_code ec;
  tcp::resolver resolver(im.ioc);
  // passive with a numeric service: the host may be a name or an address, and only the first
  // result is used.
  auto found = resolver.resolve(options.host, std::to_string(options.port),
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) throw std::runtime_error("cannot resolve " + options.host);
  tcp::endpoint endpoint = found.begin()->endpoint();
  im.acceptor.emplace(im.ioc);
  im.acceptor->open(endpoint.protocol(), ec);
  // reuse_address lets a restart bind while connections of the previous process linger in
  // TIME_WAIT.
  if (!ec) im.acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) im.acceptor->bind(endpoint, ec);
  if (!ec) im.acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen: " + ec.message());

  // run queues work on the pool; after arms a timer on the event loop that runs fn on the pool,
  // and returns a function that cancels it, so a cancelled timer never runs fn.
  im.runtime.run = [&im](std::function<void()> fn) { net::post(im.pool, std::move(fn)); };
  im.runtime.after = [&im](std::chrono::milliseconds delay, std::function<void()> fn) {
    auto timer = std::make_shared<net::steady_timer>(im.ioc, delay);
    timer->async_wait([&im, timer, fn = std::move(fn)](error_code ec) {
      if (!ec) net::post(im.pool, fn);
    });
    // The cancel is posted to the event loop because the returned function may be called from a
    // worker while the timer belongs to the loop.
    return std::function<void()>([&im, timer] { net::post(im.ioc, [timer] { timer->cancel(); }); });
  };
}

NetServer::~NetServer() {
  // Stopping the loop and then joining the pool ensures no worker runs once the server's state is
  // destroyed.
  impl_->ioc.stop();
  impl_->pool.join();
}

int NetServer::port() const { return impl_->acceptor->local_endpoint().port(); }

const Runtime& NetServer::runtime() const { return impl_->runtime; }

void NetServer::run() {
  auto& im = *impl_;
  im.accept();
  std::vector<std::thread> extra;
  // event_threads counts the calling thread, so a value of 1 means run() alone drives the loop.
  for (int i = 1; i < im.options.event_threads; ++i) extra.emplace_back([&im] { im.ioc.run(); });
  im.ioc.run();
  for (auto& t : extra) t.join();
  // Work still queued (a pull's last look) finishes before the database goes.
  im.pool.join();
}

void NetServer::stop() {
  auto& im = *impl_;
  net::post(im.ioc, [&im] {
    // All of this runs on the event loop, so the acceptor is closed from the loop's own thread and
    // no new session starts after stopping is set.
    im.stopping = true;
    error_code ec;
    im.acceptor->close(ec);
    im.accept_pause.cancel();
    // Requests in flight are answered and their writes committed; then the
    // event loop ends (idle connections are closed with it).
    im.stop_when_idle(std::chrono::steady_clock::now() + std::chrono::seconds(25));
  });
}

// Raises the soft open-file limit to the hard one where allowed, and returns the limit in effect,
// or 1024 when it cannot be read; soft 1024 with hard 1048576 returns 1048576.
std::size_t raise_file_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<std::size_t>(lim.rlim_cur);
}

}  // namespace pws
