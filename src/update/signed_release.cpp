/*
 * Reads and writes the one fixed trusted-comment form that states a package's version, target and
 * kind. parse_trusted_comment walks the text with field, which takes one " key=value" at a time
 * off the front of the remaining view. The fields must therefore come in order, with nothing
 * between or after them.
 */
#include "signed_release.h"

#include "semver.h"

namespace paperwick::update {

namespace {

constexpr std::string_view kPrefix = "paperwick-release";
constexpr std::size_t kMaxComment = 256;

// "key=value" at the front of `rest`, up to the next space or the end.
std::optional<std::string_view> field(std::string_view& rest, std::string_view key, bool last) {
  if (!rest.starts_with(' ')) return std::nullopt;
  rest.remove_prefix(1);
  if (!rest.starts_with(key) || rest.size() <= key.size() || rest[key.size()] != '=')
    return std::nullopt;
  rest.remove_prefix(key.size() + 1);
  std::size_t end = rest.find(' ');
  // A field that is not last must be followed by a space, and the last one must run to the end, so
  // "kind=deb x" is refused.
  if (last != (end == std::string_view::npos)) return std::nullopt;
  std::string_view value = rest.substr(0, end);
  rest.remove_prefix(value.size());
  if (value.empty()) return std::nullopt;
  return value;
}

bool word(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool usable_target(std::string_view target) {
  // The split is at the first "-": "linux-x86_64" gives "linux" and "x86_64", and a second dash
  // then fails word.
  std::size_t dash = target.find('-');
  return dash != std::string_view::npos && word(target.substr(0, dash)) &&
         word(target.substr(dash + 1));
}

}  // namespace

std::optional<SignedRelease> parse_trusted_comment(std::string_view comment) {
  if (comment.size() > kMaxComment || !comment.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = comment.substr(kPrefix.size());
  if (rest.empty()) return std::nullopt;
  auto version = field(rest, "version", false);
  if (!version || !parse_version(*version)) return std::nullopt;
  auto target = field(rest, "target", false);
  if (!target || !usable_target(*target)) return std::nullopt;
  auto kind = field(rest, "kind", true);
  if (!kind || (*kind != "bundle" && *kind != "deb") || !rest.empty()) return std::nullopt;
  return SignedRelease{std::string(*version), std::string(*target), std::string(*kind)};
}

std::string trusted_comment(const SignedRelease& release) {
  return std::string(kPrefix) + " version=" + release.version + " target=" + release.target +
         " kind=" + release.kind;
}

}  // namespace paperwick::update
