/*
 * Serves every request made on the program's own scheme. on_request first has check_scheme_request
 * judge the request, then either hands back a file from the bundled resources or runs a command
 * named under /ipc/. A command must be a POST from a view that belongs to a known window. Its body
 * is read up to a size cap and becomes either raw bytes or parsed arguments. Commands marked for
 * the store worker run on the bridge's store queue, are prepared there and are finished on the
 * main thread; all others go through dispatch_. Every response goes out through respond, so each
 * carries no-store, its content type and the page policy.
 */
#include "bridge.h"

#include <libsoup/soup.h>

#include <cctype>
#include <cstdio>
#include <memory>

#include "geo.h"
#include "gobject_ptr.h"
#include "web_policy.h"

namespace paperwick::shell {

namespace {

// Resources are looked up as this root plus the cleaned path, so "/app.js" becomes
// "/com/paperwick/app/ui/app.js".
constexpr const char* kResourceRoot = "/com/paperwick/app/ui";
// Bigger bodies are refused before they are read whole. The raw file
// commands carry at most 50 MiB, an exchange file's notes at most 64 MiB, so
// only a note typed or drawn past this size meets the cap, and is told so.
constexpr gsize kMaxBody = 80u * 1024u * 1024u;
// Sent as a 400 failure when read_body refuses a body.
constexpr const char* kBodyTooLarge =
    "This is too large for Paperwick to take at once (more than 80 MB).";

// The first suffix that matches wins, and the match is case-sensitive: "a.PNG", or a name with no
// known suffix, gets application/octet-stream.
const char* content_type_for(const std::string& path) {
  struct Entry {
    const char* ext;
    const char* type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},      {".json", "application/json"}, {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
      {".woff", "font/woff"},    {".txt", "text/plain"},        {".wasm", "application/wasm"},
  };
  for (const Entry& e : kTypes) {
    if (path.ends_with(e.ext)) return e.type;
  }
  return "application/octet-stream";
}

// The policy of every page served, made once.
const std::string& page_policy() {
  // Built on the first response only, so PAPERWICK_ACCOUNT_ORIGIN is read once per process. A bad
  // override is reported once on stderr, and the policy then names the built-in origin.
  static const std::string policy = [] {
    AccountOrigin account = account_origin(g_getenv("PAPERWICK_ACCOUNT_ORIGIN"));
    if (account.problem) {
      std::fprintf(stderr, "%s\n", account.problem->c_str());
      std::fflush(stderr);
    }
    return content_security_policy(account.origin);
  }();
  return policy;
}

void respond(WebKitURISchemeRequest* request, guint status, const char* reason,
             const char* content_type, GBytes* body) {
  // The whole body is served from memory, and its length is told to the engine up front.
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
  GPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  // The header set replaces every earlier header, the content type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Content-Type", content_type);
  soup_message_headers_append(headers, "Content-Security-Policy", page_policy().c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void respond_text(WebKitURISchemeRequest* request, guint status, const char* reason,
                  const std::string& text) {
  GBytesPtr body(g_bytes_new(text.data(), text.size()));
  respond(request, status, reason, "text/plain; charset=utf-8", body.get());
}

// JSON answers from this size on travel compressed: the engine reads a
// scheme's answer in small pieces, each a step of the main loop and a message
// to the page's process, so a list of many megabytes took seconds to arrive.
constexpr gsize kCompressFrom = 64u * 1024u;
constexpr const char* kGzipJson = "application/x-paperwick-json-gzip";

// `text` compressed as gzip, quickly rather than small; null if it cannot be.
GBytes* gzip(std::string_view text) {
  // Level 1 is zlib's fastest setting.
  GPtr<GZlibCompressor> compressor(g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 1));
  // The first guess is a quarter of the input plus 4096 bytes; for 100 KiB of text that is 25600 +
  // 4096 = 29696 bytes.
  std::string out(text.size() / 4 + 4096, '\0');
  gsize read = 0;
  gsize written = 0;
  for (;;) {
    // A full buffer is doubled before the next call, so the converter always has room to write
    // into.
    if (written == out.size()) out.resize(out.size() * 2);
    gsize r = 0;
    gsize w = 0;
    GError* error = nullptr;
    GConverterResult result = g_converter_convert(
        G_CONVERTER(compressor.get()), text.data() + read, text.size() - read, out.data() + written,
        out.size() - written, G_CONVERTER_INPUT_AT_END, &r, &w, &error);
    read += r;
    written += w;
    if (result == G_CONVERTER_FINISHED) break;
    // NO_SPACE only means the output buffer was too small: the buffer is doubled and the loop goes
    // on with the unread input. Any other error gives null, and the caller then sends the text
    // uncompressed.
    if (result == G_CONVERTER_ERROR) {
      bool more_room = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE);
      g_error_free(error);
      if (!more_room) return nullptr;
      out.resize(out.size() * 2);
    }
  }
  // Only the bytes actually written are copied, not the spare room.
  return g_bytes_new(out.data(), written);
}

}  // namespace

// An answer made ready to send: its status, type and body.
struct Bridge::Prepared {
  // The defaults describe a 200 JSON answer, and prepare overrides only what differs.
  guint status = 200;
  const char* reason = "OK";
  const char* type = "application/json";
  std::shared_ptr<GBytes> body;
};

namespace {

// The GBytes is released when the last copy of the shared_ptr goes, which lets a Prepared be
// copied into the closure that answers on the main thread.
std::shared_ptr<GBytes> owned(GBytes* bytes) { return {bytes, g_bytes_unref}; }

Bridge::Prepared json_body(std::string_view text) {
  Bridge::Prepared p;
  // The cap is inclusive: 65535 bytes go plain and 65536 are compressed. If compression fails, the
  // code falls through to the plain body.
  if (text.size() >= kCompressFrom) {
    if (GBytes* packed = gzip(text)) {
      p.type = kGzipJson;
      p.body = owned(packed);
      return p;
    }
  }
  p.body = owned(g_bytes_new(text.data(), text.size()));
  return p;
}

Bridge::Prepared prepare(const Answer& answer) {
  switch (answer.kind) {
    case Answer::Kind::Json:
      // Invalid UTF-8 in strings is replaced rather than making the dump throw.
      return json_body(answer.json.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Answer::Kind::JsonText:
      // Text that is already compressed is sent as it is, under the gzip type, whatever its size.
      if (answer.gzipped) {
        Bridge::Prepared p;
        p.type = kGzipJson;
        p.body = owned(g_bytes_new(answer.gzipped->data(), answer.gzipped->size()));
        return p;
      }
      return json_body(answer.text);
    case Answer::Kind::Bytes: {
      Bridge::Prepared p;
      p.type = "application/octet-stream";
      p.body = owned(g_bytes_new(answer.bytes.data(), answer.bytes.size()));
      return p;
    }
    case Answer::Kind::Failure:
      break;
  }
  // A Failure, and any kind not handled above, becomes a 400 whose body is the error text.
  Bridge::Prepared p;
  p.status = 400;
  p.reason = "Bad Request";
  p.type = "text/plain; charset=utf-8";
  p.body = owned(g_bytes_new(answer.error.data(), answer.error.size()));
  return p;
}

void respond_prepared(WebKitURISchemeRequest* request, const Bridge::Prepared& p) {
  respond(request, p.status, p.reason, p.type, p.body.get());
}

void respond_answer(WebKitURISchemeRequest* request, const Answer& answer) {
  respond_prepared(request, prepare(answer));
}

// Reads the whole request body. False when it is larger than `limit`.
bool read_body(WebKitURISchemeRequest* request, std::vector<std::uint8_t>& out, gsize limit) {
  // A request without a body stream counts as an empty body and succeeds.
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return true;
  GPtr<GInputStream> owned(stream);
  guint8 buf[65536];
  for (;;) {
    gsize got = 0;
    // read_all fills the whole buffer unless the stream ends, so a short read means the end of the
    // body. A failed read also returns false.
    if (!g_input_stream_read_all(stream, buf, sizeof buf, &got, nullptr, nullptr)) return false;
    if (got == 0) break;
    out.insert(out.end(), buf, buf + got);
    // The size is checked after each append, so up to one buffer (64 KiB) past the limit is held
    // before the body is refused.
    if (out.size() > limit) return false;
    if (got < sizeof buf) break;
  }
  return true;
}

std::string lower(std::string s) {
  // Header names are folded to lower case so that lookups such as "content-type" match however the
  // page spelled them.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Bridge::Bridge(Windows& windows, Dispatch dispatch, OnStoreWorker on_store_worker,
               PathGrants& grants)
    : windows_(windows),
      dispatch_(std::move(dispatch)),
      on_store_worker_(std::move(on_store_worker)),
      grants_(grants),
      store_queue_([this](const Call& call, Reply reply) { dispatch_(call, std::move(reply)); }) {}

void Bridge::install(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kScheme, on_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The scheme is registered as secure and as CORS-enabled.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

void Bridge::on_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* bridge = static_cast<Bridge*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A missing or empty path is treated as "/".
  std::string p = path && *path ? path : "/";
  switch (check_scheme_request({uri ? uri : "", p, origin ? origin : "", page ? page : ""})) {
    case SchemeVerdict::Serve:
      break;
    case SchemeVerdict::ForeignHost:
      return respond_text(request, 404, "Not Found", "not found");
    case SchemeVerdict::ForeignCaller:
      return respond_text(request, 403, "Forbidden",
                          "commands are taken only from Paperwick's own pages");
  }
  if (p.starts_with("/ipc/")) {
    // Strips the five characters "/ipc/", so "/ipc/save_note" becomes the command "save_note".
    bridge->handle_call(request, p.substr(5));
  } else {
    bridge->serve_asset(request, p);
  }
}

void Bridge::serve_asset(WebKitURISchemeRequest* request, const std::string& path) {
  std::string p = path.empty() || path == "/" ? "/index.html" : path;
  GChars unescaped(g_uri_unescape_string(p.c_str(), nullptr));
  if (!unescaped.get()) return respond_text(request, 404, "Not Found", "not found");
  std::string clean = unescaped.str();
  // The check runs after unescaping, so "%2e%2e" is caught as well. An embedded NUL is refused
  // because the resource lookup takes a C string.
  if (clean.find("/..") != std::string::npos || clean.find('\0') != std::string::npos)
    return respond_text(request, 404, "Not Found", "not found");
  std::string resource = std::string(kResourceRoot) + clean;
  GBytesPtr data(g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!data.get()) return respond_text(request, 404, "Not Found", "not found");
  respond(request, 200, "OK", content_type_for(clean), data.get());
}

void Bridge::handle_call(WebKitURISchemeRequest* request, const std::string& raw_name) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::string(method) != "POST")
    return respond_text(request, 405, "Method Not Allowed", "commands are sent with POST");
  // The sending view must belong to a window the program knows, and that window's label travels
  // with the call.
  AppWindow* window = windows_.find_by_view(webkit_uri_scheme_request_get_web_view(request));
  if (!window) return respond_text(request, 403, "Forbidden", "not a Paperwick window");

  GChars name(g_uri_unescape_string(raw_name.c_str(), nullptr));
  Call call;
  call.command = name.str();
  call.window_label = window->label;

  bool raw = false;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* key, const char* value, gpointer data) {
          static_cast<Call*>(data)->headers[lower(key)] = value;
        },
        &call);
    auto type = call.headers.find("content-type");
    // The check is case-insensitive and looks at the prefix only: "Application/Octet-Stream; x"
    // gives raw bytes.
    raw = type != call.headers.end() && lower(type->second).starts_with("application/octet-stream");
  }
  std::vector<std::uint8_t> body;
  if (!read_body(request, body, kMaxBody))
    return respond_answer(request, Answer::fail(kBodyTooLarge));
  if (raw) {
    call.bytes = std::move(body);
  } else {
    auto args = parse_call_arguments(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    // A body that cannot be parsed is answered with a 400 that carries the parser's error.
    if (!args) return respond_answer(request, Answer::fail(args.error()));
    call.args = std::move(*args);
  }

  if (on_store_worker_(call.command)) {
    // Run through the registry on the worker; answered on the main thread,
    // which alone touches the request.
    auto held =
        std::make_shared<GPtr<WebKitURISchemeRequest>>(GPtr<WebKitURISchemeRequest>::ref(request));
    store_queue_.post(std::move(call), [held](Answer answer) {
      struct Done {
        std::shared_ptr<GPtr<WebKitURISchemeRequest>> request;
        Prepared answer;
      };
      // Written out (and compressed) here, off the main thread.
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* d = static_cast<Done*>(data);
            respond_prepared(d->request->get(), d->answer);
            return G_SOURCE_REMOVE;
          },
          new Done{held, prepare(answer)}, [](gpointer data) { delete static_cast<Done*>(data); });
    });
    return;
  }

  GPtr<WebKitURISchemeRequest> held = GPtr<WebKitURISchemeRequest>::ref(request);
  // The answer may come later than this call returns, so the request is held by reference. Every
  // answer on this path passes through grants_ before the page gets it.
  dispatch_(call, [held, this, command = call.command](Answer answer) {
    grants_.record_dialog_choice(command, answer);
    respond_answer(held.get(), answer);
  });
}

}  // namespace paperwick::shell
