#include "listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "callback_request.h"

namespace paperwick::account {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Owns a socket and closes it on every way out.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  Socket(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string system_error_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Waits up to `until` for bytes; false when none came in time.
bool wait_readable(int fd, Clock::time_point until) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The request: what the peer sent until the end of its head, the full
// buffer, its close, a failed read or the end of its time.
std::string read_request(int fd, std::chrono::milliseconds timeout) {
  // Blocking, with the receive timeout on each read (failures are ignored:
  // the poll below bounds the wait anyway).
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // The whole request shares one time budget, so a peer that trickles bytes
  // cannot hold the listener longer than one silent peer would.
  Clock::time_point until = Clock::now() + timeout;
  std::string request;
  char buffer[kRequestBufferSize];
  while (request.size() < kRequestBufferSize && !request_head_complete(request)) {
    if (!wait_readable(fd, until)) break;
    ssize_t n = ::recv(fd, buffer, kRequestBufferSize - request.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  return request;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a peer that has gone must not end the program with SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Ends the connection so the peer reads the whole answer: closing with
// unread bytes still queued would reset it instead. What the peer still
// sends is read and dropped, for a short bounded time.
void finish(int fd) {
  if (::shutdown(fd, SHUT_WR) != 0) return;
  Clock::time_point until = Clock::now() + 200ms;
  char sink[4096];
  for (int rounds = 0; rounds < 16 && wait_readable(fd, until); ++rounds) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0 && !(n < 0 && errno == EINTR)) break;
  }
}

}  // namespace

void Listeners::Shared::emit(const Json& payload) {
  std::lock_guard lock(mutex);
  if (events == nullptr) return;
  try {
    events->emit(kCallbackEvent, payload);
  } catch (...) {
    // A failed delivery changes nothing for the listener.
  }
}

Listeners::Listeners(EventSink& events, ListenTiming timing) : shared_(std::make_shared<Shared>()) {
  shared_->events = &events;
  shared_->timing = std::move(timing);
}

Listeners::~Listeners() {
  std::lock_guard lock(shared_->mutex);
  shared_->events = nullptr;
}

int Listeners::running() const { return shared_->running.load(); }

Expected<std::uint16_t> Listeners::listen() {
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return Failure{system_error_text(errno)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(sock.get(), 128) != 0) {
    return Failure{system_error_text(errno)};
  }
  socklen_t len = sizeof addr;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Failure{system_error_text(errno)};
  }
  std::uint16_t port = ntohs(addr.sin_port);
  int flags = ::fcntl(sock.get(), F_GETFL);
  if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Failure{system_error_text(errno)};
  }
  // The deadline counts from the command, however late the thread starts.
  Clock::time_point deadline = shared_->timing.now() + shared_->timing.deadline;
  shared_->running.fetch_add(1);
  try {
    std::thread(&Listeners::serve, shared_, sock.get(), port, deadline).detach();
  } catch (const std::system_error& e) {
    shared_->running.fetch_sub(1);
    return Failure{std::string("could not start the sign-in listener: ") + e.what()};
  }
  sock.release();  // the thread owns it now
  return port;
}

void Listeners::serve(std::shared_ptr<Shared> shared, int socket, std::uint16_t port,
                      ListenTiming::Clock::time_point deadline) {
  Socket listening(socket);
  const ListenTiming& timing = shared->timing;
  bool served = false;
  while (!served && timing.now() < deadline) {
    Socket conn(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      std::this_thread::sleep_for(errno == EAGAIN || errno == EWOULDBLOCK ? 100ms : 200ms);
      continue;
    }
    std::string request = read_request(conn.get(), timing.receive_timeout);
    std::optional<CallbackValues> values = parse_callback_request(request);
    if (!values) {
      send_all(conn.get(), not_found_response());
      finish(conn.get());
      continue;
    }
    send_all(conn.get(), success_response());
    shared->emit(callback_payload(port, *values));
    finish(conn.get());
    served = true;
  }
  if (!served) shared->emit(timeout_payload(port));
  // The port closes before the listener counts as ended.
  { Socket closing(listening.release()); }
  shared->running.fetch_sub(1);
}

}  // namespace paperwick::account
