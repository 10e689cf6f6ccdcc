/*
 * Parses semantic version text into a Version and orders two Versions. parse_version checks and
 * drops the build data, then splits off the pre-release, then requires exactly three plain
 * numbers. compare_versions compares the three numbers, then the pre-release identifiers one by
 * one.
 */
#include "semver.h"

#include <charconv>

namespace paperwick::update {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Leading zeros are refused ("01"). from_chars reports a number past 64 bits, such as
// "18446744073709551616", as out of range, so it is refused too.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty pieces are kept: "1..2" gives "1", "", "2", and "" gives one empty piece, which the
// callers then refuse.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (text.size() > 256) return std::nullopt;
  std::string_view core = text;
  // The first "+" starts the build data; its identifiers are checked but stored nowhere, so
  // "1.0.0+a.b" parses like "1.0.0".
  if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split(core.substr(plus + 1), '.'))
      if (!identifier_chars(id)) return std::nullopt;
    core = core.substr(0, plus);
  }
  std::string_view pre;
  bool has_pre = false;
  // Only the first "-" splits, so "1.0.0-rc-1" has the single pre-release identifier "rc-1".
  if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    has_pre = true;
    core = core.substr(0, dash);
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  Version v;
  auto major = number(parts[0]);
  auto minor = number(parts[1]);
  auto patch = number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    for (std::string_view id : split(pre, '.')) {
      if (!identifier_chars(id)) return std::nullopt;
      // Numeric pre-release identifiers may not have leading zeros, while alphanumeric ones such
      // as "0a" may.
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A pre-release comes before the release itself.
  if (a.pre.empty() || b.pre.empty())
    return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  // Identifiers are compared pairwise up to the end of the shorter list. Digit strings are never
  // converted, so numeric identifiers of any length compare without overflow.
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Digits only, no leading zeros: the longer is the larger.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      // Same length and digits only, so byte order equals numeric order: "12" < "19".
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers come before alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // When every shared identifier is equal, the longer list is larger, so 1.0.0-alpha <
  // 1.0.0-alpha.1.
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace paperwick::update
