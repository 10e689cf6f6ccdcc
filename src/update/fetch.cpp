/*
 * Downloads update data over HTTPS with libsoup's blocking API, meant to run on a worker thread.
 * stream_body is the one path for every fetch: it applies check_url before and after redirects,
 * sends the GET, and rejects any status but 200 and any body over max_bytes. It then reads 64 KiB
 * chunks into a caller callback. A Watchdog thread per fetch cancels the shared GCancellable at
 * the deadline or on the caller's stop flag, so blocked calls return, and turns that into a
 * readable failure; fetch_text gathers the body into a string, and fetch_stream passes chunks on.
 */
#include "fetch.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace paperwick::update {

namespace {

// Releases a GObject reference at scope exit, so every early return drops the session, message and
// stream.
template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

// Owns a GError filled through an out-parameter; text gives a fallback when none was set.
struct ErrorBox {
  GError* error = nullptr;
  ~ErrorBox() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error ? error->message : "unknown error"; }
};

// Exact host strings; IPv6 loopback is accepted with and without brackets.
bool loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || host == "[::1]" || host == "localhost";
}

// Rounds up to whole MiB: 1 byte gives "1 MB", 1048577 gives "2 MB" and 0 gives "0 MB".
std::string size_text(std::uint64_t bytes) {
  return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB";
}

// Whether the caller asked the download to stop.
bool cancelled(const FetchOptions& options) {
  return options.cancel != nullptr && options.cancel->load();
}

// Whole minutes are shown as minutes: 60 gives "1 minute", 120 gives "2 minutes" and 90 gives "90
// seconds".
std::string duration_text(unsigned seconds) {
  if (seconds % 60 == 0)
    return std::to_string(seconds / 60) + (seconds == 60 ? " minute" : " minutes");
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// Stops a fetch through its GCancellable when its deadline passes or the
// caller asks it to stop, whichever comes first; a blocked connect or read
// then returns at once.
class Watchdog {
 public:
  // The thread reads options_ by reference, so the FetchOptions must outlive the Watchdog.
  explicit Watchdog(const FetchOptions& options)
      : options_(options), cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this] { watch(); });
  }
  // done_ is set under the mutex and the waiter is woken, so join returns at once. A finished
  // fetch is then never cancelled.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }

  // The failure for a fetch that the watchdog stopped, or `otherwise`.
  Failure failure(std::string otherwise) const {
    // The deadline is checked first, so it is reported even when the stop flag was also set.
    if (expired_.load())
      return Failure{"The update server is too slow: the download did not finish within " +
                     duration_text(options_.deadline_seconds) + "."};
    if (cancelled(options_)) return Failure{"The download was stopped."};
    return Failure{std::move(otherwise)};
  }

 private:
  void watch() {
    using Clock = std::chrono::steady_clock;
    // A deadline of 0 or less means none; then only the stop flag or done_ ends the loop.
    const auto end = options_.deadline_seconds > 0
                         ? Clock::now() + std::chrono::seconds(options_.deadline_seconds)
                         : Clock::time_point::max();
    std::unique_lock lock(mutex_);
    while (!done_) {
      if (Clock::now() >= end) {
        expired_ = true;
        break;
      }
      if (cancelled(options_)) break;
      // The stop flag is looked at a few times a second.
      auto next = std::min(end, Clock::now() + std::chrono::milliseconds(250));
      wake_.wait_until(lock, next);
    }
    // The loop left because of the deadline or the stop flag, not done_, so the blocked I/O is
    // cancelled.
    if (!done_) g_cancellable_cancel(cancellable_.get());
  }

  const FetchOptions& options_;
  Ref<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<bool> expired_{false};
  std::thread thread_;
};

Status stream_body(const std::string& url, const FetchOptions& options,
                   const std::function<void(std::optional<std::uint64_t>)>& started,
                   const std::function<Status(const std::uint8_t*, std::size_t)>& chunk) {
  if (Status allowed = check_url(url, options.allow_loopback_http); !allowed) return allowed;
  // The same number of seconds bounds both I/O waits and idle connections.
  Ref<SoupSession> session(soup_session_new_with_options(
      "timeout", options.timeout_seconds, "idle-timeout", options.timeout_seconds, "user-agent",
      "Paperwick-updater", nullptr));
  Ref<SoupMessage> message(soup_message_new("GET", url.c_str()));
  if (!message) return Failure{"The update address is not valid: " + url};
  Watchdog watchdog(options);
  ErrorBox error;
  Ref<GInputStream> body(
      soup_session_send(session.get(), message.get(), watchdog.cancellable(), &error.error));
  if (!body) return watchdog.failure("The update server could not be reached: " + error.text());

  // Redirects are followed; where they end must pass the same rule.
  GUri* final_uri = soup_message_get_uri(message.get());
  char* final_text = final_uri ? g_uri_to_string(final_uri) : nullptr;
  std::string final_url = final_text ? final_text : url;
  g_free(final_text);
  if (Status allowed = check_url(final_url, options.allow_loopback_http); !allowed) return allowed;

  guint status = soup_message_get_status(message.get());
  // Any other status fails, including other 2xx codes such as 206.
  if (status != 200) {
    const char* reason = soup_message_get_reason_phrase(message.get());
    return Failure{"The update server answered " + std::to_string(status) +
                   (reason && *reason ? std::string(" ") + reason : std::string()) + "."};
  }
  SoupMessageHeaders* headers = soup_message_get_response_headers(message.get());
  std::optional<std::uint64_t> length;
  // A length is known only under Content-Length encoding; a chunked reply gives started nullopt.
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH)
    length = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
  if (length && *length > options.max_bytes)
    return Failure{"The download is larger than Paperwick accepts (" + size_text(*length) +
                   ", at most " + size_text(options.max_bytes) + ")."};
  started(length);

  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t received = 0;
  for (;;) {
    // The stop flag is also checked between chunks, beside the watchdog.
    if (cancelled(options)) return Failure{"The download was stopped."};
    ErrorBox read_error;
    gssize got = g_input_stream_read(body.get(), buf.data(), buf.size(), watchdog.cancellable(),
                                     &read_error.error);
    if (got < 0) return watchdog.failure("The download broke off: " + read_error.text());
    if (got == 0) break;
    received += static_cast<std::uint64_t>(got);
    // The running total is checked as well, so a reply with no announced length is capped too.
    if (received > options.max_bytes)
      return Failure{"The download is larger than Paperwick accepts (more than " +
                     size_text(options.max_bytes) + ")."};
    // A failure from the callback ends the download and is returned as it is.
    if (Status taken = chunk(buf.data(), static_cast<std::size_t>(got)); !taken) return taken;
  }
  // A body shorter or longer than the announced length fails.
  if (length && received != *length)
    return Failure{"The download broke off after " + std::to_string(received) + " of " +
                   std::to_string(*length) + " bytes."};
  return ok_status();
}

}  // namespace

// The scheme is compared in lower case and a host is required. https always passes; http passes
// only for a loopback host and only when allow_loopback_http is set; every other scheme fails.
Status check_url(std::string_view url, bool allow_loopback_http) {
  std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return Failure{"The update address is not valid: " + text};
  std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  g_uri_unref(uri);
  for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  if (host.empty()) return Failure{"The update address is not valid: " + text};
  if (scheme == "https") return ok_status();
  if (scheme == "http" && allow_loopback_http && loopback_host(host)) return ok_status();
  return Failure{"Updates are downloaded only over HTTPS, not from " + text};
}

// The whole body is held in memory, bounded by max_bytes; the error text is copied into a new
// Failure.
Expected<std::string> fetch_text(const std::string& url, const FetchOptions& options) {
  std::string out;
  Status done = stream_body(
      url, options, [](std::optional<std::uint64_t>) {},
      [&out](const std::uint8_t* data, std::size_t size) {
        out.append(reinterpret_cast<const char*>(data), size);
        return ok_status();
      });
  if (!done) return Failure{done.error()};
  return out;
}

Status fetch_stream(const std::string& url, const FetchOptions& options,
                    const std::function<void(std::optional<std::uint64_t>)>& started,
                    const std::function<Status(const std::uint8_t*, std::size_t)>& chunk) {
  return stream_body(url, options, started, chunk);
}

}  // namespace paperwick::update
