#include "utf8.h"

#include <glib.h>

#include <algorithm>
#include <array>

namespace paperwick {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes a character starting with this byte takes, as its first byte says.
std::size_t lead_length(char c) { return g_utf8_skip[static_cast<unsigned char>(c)]; }

// How many bytes at the start of `bytes` are UTF-8 text.
std::size_t valid_prefix(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const char* end = nullptr;
    if (g_utf8_validate_len(bytes.data() + at, bytes.size() - at, &end)) return bytes.size();
    at = static_cast<std::size_t>(end - bytes.data());
    // GLib stops at a NUL byte too.
    if (bytes[at] != '\0') return at;
    ++at;
  }
  return at;
}

// The bytes one U+FFFD replaces at the start of `bytes`, which do not start
// with a valid character: the longest start of one that continuation bytes
// would complete into a valid character, or else the first byte.
std::size_t invalid_part(std::string_view bytes) {
  const std::size_t need = lead_length(bytes.front());
  if (need > 4) return 1;
  for (std::size_t k = std::min(need - 1, bytes.size()); k > 1; --k) {
    std::array<char, 4> probe;
    probe.fill('\x80');
    std::copy_n(bytes.begin(), k, probe.begin());
    if (g_utf8_validate_len(probe.data(), need, nullptr)) return k;
  }
  return 1;
}

}  // namespace

bool is_utf8(std::string_view bytes) { return valid_prefix(bytes) == bytes.size(); }

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t valid = valid_prefix(bytes);
    out.append(bytes.substr(0, valid));
    bytes.remove_prefix(valid);
    if (bytes.empty()) break;
    out.append(kReplacement);
    bytes.remove_prefix(invalid_part(bytes));
  }
  return out;
}

std::size_t utf8_char_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const std::size_t n = lead_length(bytes.front());
  if (bytes.front() == '\0') return 1;
  return n <= bytes.size() && g_utf8_validate_len(bytes.data(), n, nullptr) ? n : 0;
}

}  // namespace paperwick
