// The sign-in listener against real sockets on 127.0.0.1: what a browser (or
// any other local process) sends, what it gets back byte for byte, and the
// events the windows hear.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "callback_request.h"
#include "gtest/gtest.h"
#include "listener.h"

namespace paperwick::account {
namespace {

using namespace std::chrono_literals;

// The exact not-found reply, 64 bytes, as checked later, so any change to its headers fails the
// tests.
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

const std::string kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Halvora</title></head>"
    "<body style=\"font-family:-apple-system,Segoe UI,Helvetica,Arial,sans-serif;"
    "background:#f4f6f8;color:#1c2430;margin:0;padding:64px 24px\"><div style=\"max-width:520px;"
    "margin:0 auto;background:#fff;border-radius:22px;padding:32px\"><p style=\"font-size:12px;"
    "font-weight:700;letter-spacing:.12em;text-transform:uppercase;color:#0f7b6c;margin:0 0 8px\">"
    "Halvora</p><h1 style=\"margin:0 0 12px;color:#0b1f3a\">You can go back to the app.</h1>"
    "<p style=\"color:#5c6b7e;line-height:1.6\">This window can be closed.</p></div></body></html>";

// The whole success answer byte for byte. Content-Length is computed from the page, so editing
// kPage keeps the two consistent.
const std::string kSuccess =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
    "Connection: close\r\nContent-Length: " +
    std::to_string(kPage.size()) + "\r\n\r\n" + kPage;

// Records the events as the windows would receive them.
class Events : public EventSink {
 public:
  // Called from listener threads. The lock guards seen_, and notify_all wakes any wait_for in
  // progress.
  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    seen_.push_back({event, payload});
    changed_.notify_all();
  }
  // Waits until `n` events have arrived; returns them all.
  std::vector<std::pair<std::string, Json>> wait_for(std::size_t n,
                                                     std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    // Also returns at the time limit with fewer events; callers then assert the count.
    changed_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
    return seen_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> seen_;
};

// Returns -1 when nothing accepts on the port, which port_closed relies on. The 10-second receive
// timeout keeps read_all from hanging if the server never closes.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Stops at end of stream, an error, or the receive timeout. Because the answers say Connection:
// close, the text is complete only once the server has closed.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Open keeps the write side open, so the server has to end the read on its own, through a line
// end, the buffer limit or its receive timeout.
enum class Ending { Open, HalfClose };

// Sends the bytes and reads the whole answer. With Ending::HalfClose the
// client says it has nothing more to send; otherwise it just waits.
std::string exchange(std::uint16_t port, const std::string& request, Ending end = Ending::Open) {
  int fd = connect_to(port);
  // "<refused>" never equals an expected answer, so a failed connect shows up as a mismatch.
  if (fd < 0) return "<refused>";
  std::string_view left = request;
  while (!left.empty()) {
    // MSG_NOSIGNAL makes a send to a server that already closed return an error instead of raising
    // SIGPIPE and killing the test.
    ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  // Sends end of stream, so the server's read returns 0 instead of waiting.
  if (end == Ending::HalfClose) ::shutdown(fd, SHUT_WR);
  std::string answer = read_all(fd);
  ::close(fd);
  return answer;
}

bool port_closed(Listeners& listeners, std::uint16_t port) {
  // Waits at most 200 × 10 ms = 2 s for every listener thread to finish, then checks that nothing
  // accepts on the port.
  for (int i = 0; i < 200 && listeners.running() > 0; ++i) std::this_thread::sleep_for(10ms);
  int fd = connect_to(port);
  if (fd >= 0) ::close(fd);
  return fd < 0;
}

// A 300 ms receive timeout lets the slow cases end quickly; the 30 s deadline never fires during a
// test.
ListenTiming quick_timing() {
  ListenTiming timing;
  timing.deadline = 30s;
  timing.receive_timeout = 300ms;
  return timing;
}

struct CallbackCase {
  const char* name;
  std::string request;
  Json expected;  // the payload without its port
  Ending end = Ending::Open;
};

TEST(AccountListener, ServesTheCallbackAndEnds) {
  // 600 plain characters and 600 percent-encoded two-byte characters, both over the 512-character
  // cap. The expected state is 512 characters, which is 1024 bytes.
  const std::string a600(600, 'a');
  std::string e_acute600;
  for (int i = 0; i < 600; ++i) e_acute600 += "%C3%A9";
  std::string e_acute512;
  for (int i = 0; i < 512; ++i) e_acute512 += "\xC3\xA9";
  // Only code, state and error are kept, and the last duplicate wins. Keys and values are
  // percent-decoded and invalid UTF-8 is replaced. Any whitespace, Unicode spaces included,
  // separates tokens. A bare LF, no line end at all, or a request larger than the buffer still
  // yields the callback.
  const std::vector<CallbackCase> cases = {
      {"code and state",
       "GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       {{"code", "abc"}, {"state", "xyz"}}},
      {"no query", "GET /callback HTTP/1.1\r\n\r\n", Json::object()},
      {"empty query", "GET /callback? HTTP/1.1\r\n\r\n", Json::object()},
      {"second code wins, empty pieces skipped",
       "GET /callback?&&code=one&&code=two&& HTTP/1.1\r\n\r\n",
       {{"code", "two"}}},
      {"error without equals sign, other keys dropped",
       "GET /callback?error&scope=x&Code=y&=z HTTP/1.1\r\n\r\n",
       {{"error", ""}}},
      {"form decoding",
       "GET /callback?code=a%2Bb+c&state=%zz%4%&error=%41%62%C3%A9 HTTP/1.1\r\n\r\n",
       {{"code", "a+b c"}, {"state", "%zz%4%"}, {"error", "Ab\xC3\xA9"}}},
      {"encoded key",
       "GET /callback?%63ode=k&st%61te=s HTTP/1.1\r\n\r\n",
       {{"code", "k"}, {"state", "s"}}},
      {"invalid UTF-8 becomes U+FFFD",
       "GET /callback?code=%FFx&state=\xC3( HTTP/1.1\r\n\r\n",
       {{"code", "\xEF\xBF\xBDx"}, {"state", "\xEF\xBF\xBD("}}},
      {"values cut to 512 characters",
       "GET /callback?code=" + a600 + "&state=" + e_acute600 + " HTTP/1.1\r\n\r\n",
       {{"code", std::string(512, 'a')}, {"state", e_acute512}}},
      {"tab and ideographic space between tokens",
       "GET\t\xE3\x80\x80/callback?code=t\x0BHTTP/1.1\r\n\r\n",
       {{"code", "t"}}},
      {"bare LF and no version",
       "GET /callback?code=lf\nHost: x\n\n",
       {{"code", "lf"}},
       Ending::HalfClose},
      {"no line end at all, peer closes",
       "GET /callback?code=eof",
       {{"code", "eof"}},
       Ending::HalfClose},
      {"no line end, peer waits (ends at the receive timeout)",
       "GET /callback?state=slow",
       {{"state", "slow"}}},
      {"longer than the buffer",
       "GET /callback?code=big HTTP/1.1\r\nX: " + std::string(20000, 'x') + "\r\n\r\n",
       {{"code", "big"}}},
  };
  Events events;
  // One Listeners object serves every case, and each case listens on a new port.
  Listeners listeners(events, quick_timing());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const CallbackCase& c = cases[i];
    SCOPED_TRACE(c.name);
    auto port = listeners.listen();
    ASSERT_TRUE(port.ok()) << port.error();
    EXPECT_EQ(exchange(*port, c.request, c.end), kSuccess);
    // Events add up across cases, so case i waits for i + 1 in all and checks the last one.
    auto seen = events.wait_for(i + 1);
    ASSERT_EQ(seen.size(), i + 1);
    Json expected = c.expected;
    // The listener adds its own port to every payload, so the pages can tell which listen produced
    // it.
    expected["port"] = *port;
    EXPECT_EQ(seen[i].first, "hv-account-callback");
    EXPECT_EQ(seen[i].second, expected);
    // One callback only: the port is closed afterwards.
    EXPECT_TRUE(port_closed(listeners, *port));
  }
  EXPECT_EQ(events.count(), cases.size());
}

TEST(AccountListener, AnswersEverythingElseNotFoundAndKeepsWaiting) {
  struct Case {
    const char* name;
    std::string request;
    Ending end = Ending::Open;
  };
  // A request counts only if it uses the upper-case GET method with the literal, undecoded target
  // /callback on the first line. Any other method, case, encoding, absolute target or malformed
  // request is answered not found, and none of them ends the listener.
  const std::vector<Case> cases = {
      {"POST", "POST /callback?code=a HTTP/1.1\r\n\r\n"},
      {"trailing slash", "GET /callback/?code=a HTTP/1.1\r\n\r\n"},
      {"other case", "GET /Callback?code=a HTTP/1.1\r\n\r\n"},
      {"root", "GET / HTTP/1.1\r\n\r\n"},
      {"lower-case method", "get /callback?code=a HTTP/1.1\r\n\r\n"},
      {"percent-encoded path", "GET /%63allback?code=a HTTP/1.1\r\n\r\n"},
      {"method only", "GET\r\n\r\n"},
      {"target on the second line", "GET\r\n/callback?code=a\r\n\r\n"},
      {"absolute target", "GET http://127.0.0.1/callback?code=a HTTP/1.1\r\n\r\n"},
      {"invalid UTF-8 in the path", "GET /callback\xFF?code=a HTTP/1.1\r\n\r\n"},
      {"binary", std::string("\x00\x01\xFE\xFF\r\n\r\n", 8)},
      {"peer closes at once", "", Ending::HalfClose},
      {"peer sends nothing (receive timeout)", ""},
      {"no CR LF and more than the buffer", std::string(9000, 'G')},
      {"request line beyond the buffer", std::string(8192, ' ') + "GET /callback?code=a\r\n\r\n"},
  };
  Events events;
  Listeners listeners(events, quick_timing());
  auto port = listeners.listen();
  ASSERT_TRUE(port.ok()) << port.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = exchange(*port, c.request, c.end);
    // A peer that closed before the answer was written may see nothing.
    if (!(c.end == Ending::HalfClose && answer.empty())) {
      EXPECT_EQ(answer, kNotFound);
    }
    EXPECT_EQ(events.count(), 0u);
  }
  // Pins kNotFound's length as a guard against edits to the constant.
  EXPECT_EQ(kNotFound.size(), 64u);
  // Still waiting: a later callback is served.
  EXPECT_EQ(exchange(*port, "GET /callback?code=late HTTP/1.1\r\n\r\n"), kSuccess);
  // The one event is the late callback; none of the refused requests produced one.
  auto seen = events.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, (Json{{"port", *port}, {"code", "late"}}));
}

TEST(AccountListener, PeerThatTricklesBytesIsCutOffAtTheReceiveTimeout) {
  Events events;
  Listeners listeners(events, quick_timing());
  auto port = listeners.listen();
  ASSERT_TRUE(port.ok());
  // A raw socket, so the test controls the timing of every byte.
  int fd = connect_to(*port);
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  // One byte every 100 ms never lets a single read wait long, but the
  // request as a whole has the receive timeout, after which it is read as it
  // stands: an incomplete request line, which is not found. (Read a byte at a
  // time until the sender stops, it would be a callback.)
  for (char ch : std::string("GET /callback?code=slowloris HTTP/1.1")) {
    // Stops sending if the server has already closed the connection.
    if (::send(fd, &ch, 1, MSG_NOSIGNAL) != 1) break;
    std::this_thread::sleep_for(100ms);
    // Gives up after 2 s; the 300 ms receive timeout should have fired long before.
    if (std::chrono::steady_clock::now() - start > 2s) break;
  }
  std::string answer = read_all(fd);
  ::close(fd);
  EXPECT_EQ(answer, kNotFound);
  // Cutting off the slow peer did not end the listener.
  EXPECT_EQ(exchange(*port, "GET /callback?code=ok HTTP/1.1\r\n\r\n"), kSuccess);
  ASSERT_EQ(events.wait_for(1).size(), 1u);
}

TEST(AccountListener, TimesOutAtItsDeadline) {
  Events events;
  ListenTiming timing = quick_timing();
  // With no request at all, the listener gives up after 150 ms.
  timing.deadline = 150ms;
  Listeners listeners(events, timing);
  auto port = listeners.listen();
  ASSERT_TRUE(port.ok());
  auto seen = events.wait_for(1, 5s);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "hv-account-callback");
  // The timeout event carries the port too, with error "timeout" instead of code or state.
  EXPECT_EQ(seen[0].second, (Json{{"port", *port}, {"error", "timeout"}}));
  EXPECT_TRUE(port_closed(listeners, *port));
  EXPECT_EQ(events.count(), 1u);
}

TEST(AccountListener, TheProgramsDeadlineIsSixHundredSecondsOnItsClock) {
  // The default deadline, on a clock the test moves by hand.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  ListenTiming timing;
  timing.now = [now] {
    // The fake clock reads the counter as milliseconds since the clock's epoch.
    return ListenTiming::Clock::time_point(std::chrono::milliseconds(now->load()));
  };
  EXPECT_EQ(timing.deadline, 600s);
  Events events;
  Listeners listeners(events, timing);
  auto port = listeners.listen();
  ASSERT_TRUE(port.ok());
  // 100 ms before the deadline. The 300 ms of real sleep do not count, because the deadline goes
  // by this clock.
  now->store(599'900);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events.count(), 0u);
  // Still serving: a request that is not a callback does not end the listener.
  EXPECT_EQ(exchange(*port, "GET / HTTP/1.1\r\n\r\n"), kNotFound);
  // Exactly 600,000 ms reaches the deadline, and the listener ends with a timeout.
  now->store(600'000);
  auto seen = events.wait_for(1, 5s);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, (Json{{"port", *port}, {"error", "timeout"}}));
  EXPECT_TRUE(port_closed(listeners, *port));
}

TEST(AccountListener, TwoListenersAreIndependent) {
  Events events;
  Listeners listeners(events, quick_timing());
  auto first = listeners.listen();
  auto second = listeners.listen();
  ASSERT_TRUE(first.ok() && second.ok());
  // Each listen binds a port of its own.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(exchange(*second, "GET /callback?code=2 HTTP/1.1\r\n\r\n"), kSuccess);
  auto seen = events.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, (Json{{"port", *second}, {"code", "2"}}));
  // Waits up to 2 s for the second listener's thread to finish while the first keeps running.
  for (int i = 0; i < 200 && listeners.running() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(listeners.running(), 1);
  // The first is still waiting and still answers.
  EXPECT_EQ(exchange(*first, "GET /nothing HTTP/1.1\r\n\r\n"), kNotFound);
  EXPECT_EQ(exchange(*first, "GET /callback?state=1 HTTP/1.1\r\n\r\n"), kSuccess);
  seen = events.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].second, (Json{{"port", *first}, {"state", "1"}}));
  EXPECT_TRUE(port_closed(listeners, *first));
}

TEST(AccountListener, ListenerOutlivingItsOwnerEmitsNothing) {
  Events events;
  std::uint16_t port = 0;
  {
    ListenTiming timing = quick_timing();
    timing.deadline = 300ms;
    // Destroyed at the end of this scope while its thread is still waiting.
    Listeners listeners(events, timing);
    auto listened = listeners.listen();
    ASSERT_TRUE(listened.ok());
    port = *listened;
  }
  // The thread reaches its deadline after the owner has gone.
  std::this_thread::sleep_for(700ms);
  // Once its owner is gone, the thread that reaches its deadline calls no sink.
  EXPECT_EQ(events.count(), 0u);
  int fd = connect_to(port);
  if (fd >= 0) ::close(fd);
  // The port was closed even though no event was sent.
  EXPECT_LT(fd, 0);
}

// Each maximal invalid part becomes one U+FFFD. A byte that can never start or continue a sequence
// gets its own replacement, while a valid prefix that is cut short gets one.
TEST(AccountRequest, InvalidUtf8BecomesOneReplacementPerMaximalPart) {
  const std::string r = "\xEF\xBF\xBD";
  // For example, E0 needs a second byte from A0 to BF, so E0 80 80 gives three replacements. F0 9F
  // 98 is a valid prefix, so it gives one, and the x after it stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xFF", r},
      {"\xC0\x80", r + r},                  // overlong lead bytes are never valid
      {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // a surrogate half
      {"\xF0\x9F\x98", r},                  // cut short: one replacement
      {"\xF0\x9F\x98x", r + "x"},           //
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"a\x80"
       "b",
       "a" + r + "b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << in;
}

}  // namespace
}  // namespace paperwick::account
