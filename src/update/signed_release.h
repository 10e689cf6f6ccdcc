// What a package's signature says the package is. tools/release signs every
// package with a minisign trusted comment in one fixed form,
//
//   paperwick-release version=0.2.0 target=linux-x86_64 kind=bundle
//
// and the updater takes a package only when that comment, which the key
// signs along with the package, names the version on offer, this system's
// target and the way this copy is installed. So a package signed for one
// release cannot be served as another, nor for another system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace paperwick::update {

struct SignedRelease {
  // A semantic version, as in the release description.
  std::string version;
  // Operating system and processor: "linux-x86_64", "linux-aarch64".
  std::string target;
  // "bundle" (the per-user .tar.gz) or "deb".
  std::string kind;

  bool operator==(const SignedRelease&) const = default;
};

// Nothing unless `comment` is exactly in the form above: the fields in that
// order, one space between them, a version number, a target of two
// lower-case words joined by "-", and a known kind.
std::optional<SignedRelease> parse_trusted_comment(std::string_view comment);

// The comment for a release, in that form.
std::string trusted_comment(const SignedRelease& release);

// The processor the program was built for, named as `uname -m` names it.
constexpr std::string_view build_processor() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7l";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

// This program's target: "linux-" and the processor it was built for.
inline std::string build_target() { return "linux-" + std::string(build_processor()); }

}  // namespace paperwick::update
