/*
 * Parses the one HTTP request the sign-in listener accepts, and builds the fixed answers and the
 * event payloads it sends. parse_callback_request first makes the bytes valid UTF-8 and splits the
 * first line into tokens at Unicode white space. It accepts only a GET whose path before "?" is
 * exactly /callback. It then walks the query's "&"-separated pieces, form-decoding each key and
 * keeping only code, state and error, each value cut by first_chars to kMaxValueChars characters.
 * The success answer is built on first use and kept in function statics.
 */
#include "callback_request.h"

#include <glib.h>

#include <algorithm>
#include <vector>

namespace paperwick::account {
namespace {

// Unicode's White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The line's tokens, split at runs of white space.
std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_token = false;
  while (i < line.size()) {
    // `at` keeps where this character began, because `i` moves past it before the checks. For "GET
    // /callback", the token ends at the first of the two spaces.
    std::size_t at = i;
    bool space = is_space(g_utf8_get_char(line.data() + i));
    // Stepping by whole characters lets a multi-byte space such as U+3000 split tokens like an
    // ASCII space does.
    i = static_cast<std::size_t>(g_utf8_next_char(line.data() + i) - line.data());
    if (space && in_token) {
      out.push_back(line.substr(start, at - start));
      in_token = false;
    } else if (!space && !in_token) {
      start = at;
      in_token = true;
    }
  }
  // The last token has no space after it, so it is only pushed here.
  if (in_token) out.push_back(line.substr(start));
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 tells form_decode that this "%" is not followed by two hex digits, so it stays literal.
  return -1;
}

std::string build_page() {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Halvora</title></head>"
         "<body style=\"font-family:-apple-system,Segoe UI,Helvetica,Arial,sans-serif;"
         "background:#f4f6f8;color:#1c2430;margin:0;padding:64px 24px\">"
         "<div style=\"max-width:520px;margin:0 auto;background:#fff;border-radius:22px;"
         "padding:32px\">"
         "<p style=\"font-size:12px;font-weight:700;letter-spacing:.12em;text-transform:uppercase;"
         "color:#0f7b6c;margin:0 0 8px\">Halvora</p>"
         "<h1 style=\"margin:0 0 12px;color:#0b1f3a\">You can go back to the app.</h1>"
         "<p style=\"color:#5c6b7e;line-height:1.6\">This window can be closed.</p>"
         "</div></body></html>";
}

}  // namespace

std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Decoding is one pass, so only a literal "+" becomes a space: "a%2Bb" gives "a+b", and "%4"
    // at the end stays as it is.
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Bytes made from %XX may not form valid UTF-8, so the result goes through utf8_lossy.
  return utf8_lossy(bytes);
}

std::string first_chars(std::string_view utf8, std::size_t max_chars) {
  const char* at = utf8.data();
  const char* end = utf8.data() + utf8.size();
  // Each step moves one character. For "héllo" with max_chars 2, it stops after "hé", which is 3
  // bytes.
  for (std::size_t count = 0; at < end && count < max_chars; ++count) at = g_utf8_next_char(at);
  // std::min keeps the copy inside the view if a step went past its end.
  return std::string(utf8.data(), std::min(at, end));
}

bool request_head_complete(std::string_view bytes) {
  return bytes.find("\r\n\r\n") != std::string_view::npos;
}

std::optional<CallbackValues> parse_callback_request(std::string_view request) {
  // Made valid first, so the g_utf8 calls in tokens only ever see valid UTF-8.
  std::string text = utf8_lossy(request);
  std::string_view line = text;
  // Only the request line is read. Without any LF, the whole text counts as that line.
  if (std::size_t lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  std::vector<std::string_view> parts = tokens(line);
  // Tokens past the target, such as the HTTP version, are ignored, and "GET" must match case
  // exactly.
  if (parts.size() < 2 || parts[0] != "GET") return std::nullopt;
  std::string_view target = parts[1];
  std::string_view path = target, query;
  if (std::size_t q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  // The path is compared undecoded, so "/callback/" or "/Callback" gets the not-found answer.
  if (path != "/callback") return std::nullopt;

  CallbackValues values;
  for (std::size_t start = 0;;) {
    std::size_t amp = query.find('&', start);
    // substr with npos takes the rest. An empty query gives one empty piece and no values, and
    // "code=a&&state=b" skips the empty middle piece.
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      // A piece without "=" is all key, and its value is then empty.
      std::string key = form_decode(piece.substr(0, eq));
      if (key == "code" || key == "state" || key == "error") {
        std::string_view raw =
            eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        // Assignment means a repeated key keeps its last value: "state=1&state=2" keeps "2".
        values[key] = first_chars(form_decode(raw), kMaxValueChars);
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return values;
}

std::string_view not_found_response() {
  return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string_view success_page() {
  static const std::string page = build_page();
  return page;
}

std::string_view success_response() {
  static const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(success_page().size()) + "\r\n\r\n" + std::string(success_page());
  return response;
}

Json callback_payload(std::uint16_t port, const CallbackValues& values) {
  Json payload = Json::object();
  payload["port"] = port;
  for (const auto& [key, value] : values) payload[key] = value;
  return payload;
}

Json timeout_payload(std::uint16_t port) { return Json{{"port", port}, {"error", "timeout"}}; }

}  // namespace paperwick::account
