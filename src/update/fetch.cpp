#include "fetch.h"

#include <libsoup/soup.h>

#include <memory>
#include <vector>

namespace paperwick::update {

namespace {

template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

struct ErrorBox {
  GError* error = nullptr;
  ~ErrorBox() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error ? error->message : "unknown error"; }
};

bool loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || host == "[::1]" || host == "localhost";
}

std::string size_text(std::uint64_t bytes) {
  return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB";
}

// Whether the caller asked the download to stop; checked between reads.
bool cancelled(const FetchOptions& options) {
  return options.cancel != nullptr && options.cancel->load();
}

Status stream_body(const std::string& url, const FetchOptions& options,
                   const std::function<void(std::optional<std::uint64_t>)>& started,
                   const std::function<Status(const std::uint8_t*, std::size_t)>& chunk) {
  if (Status allowed = check_url(url, options.allow_loopback_http); !allowed) return allowed;
  Ref<SoupSession> session(soup_session_new_with_options(
      "timeout", options.timeout_seconds, "idle-timeout", options.timeout_seconds, "user-agent",
      "Paperwick-updater", nullptr));
  Ref<SoupMessage> message(soup_message_new("GET", url.c_str()));
  if (!message) return Failure{"The update address is not valid: " + url};
  ErrorBox error;
  Ref<GInputStream> body(soup_session_send(session.get(), message.get(), nullptr, &error.error));
  if (!body) return Failure{"The update server could not be reached: " + error.text()};

  // Redirects are followed; where they end must pass the same rule.
  GUri* final_uri = soup_message_get_uri(message.get());
  char* final_text = final_uri ? g_uri_to_string(final_uri) : nullptr;
  std::string final_url = final_text ? final_text : url;
  g_free(final_text);
  if (Status allowed = check_url(final_url, options.allow_loopback_http); !allowed) return allowed;

  guint status = soup_message_get_status(message.get());
  if (status != 200) {
    const char* reason = soup_message_get_reason_phrase(message.get());
    return Failure{"The update server answered " + std::to_string(status) +
                   (reason && *reason ? std::string(" ") + reason : std::string()) + "."};
  }
  SoupMessageHeaders* headers = soup_message_get_response_headers(message.get());
  std::optional<std::uint64_t> length;
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH)
    length = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
  if (length && *length > options.max_bytes)
    return Failure{"The download is larger than Paperwick accepts (" + size_text(*length) +
                   ", at most " + size_text(options.max_bytes) + ")."};
  started(length);

  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t received = 0;
  for (;;) {
    if (cancelled(options)) return Failure{"The download was stopped."};
    ErrorBox read_error;
    gssize got =
        g_input_stream_read(body.get(), buf.data(), buf.size(), nullptr, &read_error.error);
    if (got < 0) return Failure{"The download broke off: " + read_error.text()};
    if (got == 0) break;
    received += static_cast<std::uint64_t>(got);
    if (received > options.max_bytes)
      return Failure{"The download is larger than Paperwick accepts (more than " +
                     size_text(options.max_bytes) + ")."};
    if (Status taken = chunk(buf.data(), static_cast<std::size_t>(got)); !taken) return taken;
  }
  if (length && received != *length)
    return Failure{"The download broke off after " + std::to_string(received) + " of " +
                   std::to_string(*length) + " bytes."};
  return ok_status();
}

}  // namespace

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
