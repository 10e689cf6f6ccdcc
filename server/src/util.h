// Small helpers shared by the server: encodings, hashing, randomness, time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pws {

using Bytes = std::vector<std::uint8_t>;

std::string base64url_encode(const std::uint8_t* data, std::size_t size);
inline std::string base64url_encode(const Bytes& b) { return base64url_encode(b.data(), b.size()); }
inline std::string base64url_encode(std::string_view s) {
  return base64url_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
// Strict: only the URL-safe alphabet, no padding, no stray trailing bits.
std::optional<Bytes> base64url_decode(std::string_view text);
bool is_base64url(std::string_view text);

Bytes sha256(const std::uint8_t* data, std::size_t size);
inline Bytes sha256(std::string_view s) {
  return sha256(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
inline Bytes sha256(const Bytes& b) { return sha256(b.data(), b.size()); }
std::string hex(const Bytes& b);
// Hash under which a token is stored: hex of its SHA-256.
std::string token_hash(std::string_view token);

Bytes random_bytes(std::size_t n);
// A fresh 256-bit random token, base64url (43 characters).
std::string new_token();
// A fresh 128-bit random identifier, base64url (22 characters).
std::string new_id();

bool constant_time_equal(std::string_view a, std::string_view b);

std::int64_t now_ms();

std::string html_escape(std::string_view s);
// Percent-encoding for a query value (application/x-www-form-urlencoded).
std::string form_encode(std::string_view s);

// A text of one or more ASCII digits.
bool all_digits(std::string_view s);
// Whether a text holds a control character (C0 or DEL).
bool has_control(std::string_view s);

// UTF-8 validity and a cut to at most n code points.
bool valid_utf8(std::string_view s);
std::string utf8_prefix(std::string_view s, std::size_t max_code_points);

}  // namespace pws
