// libFuzzer target for the trusted comment of an update's signature, the
// text that says which release, target and kind a package is. It comes from
// the update server (signed, but parsed before anything else is known about
// it). Build and run with tools/fuzz-trusted-comment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "semver.h"
#include "signed_release.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view comment(reinterpret_cast<const char*>(data), size);
  auto release = paperwick::update::parse_trusted_comment(comment);
  if (!release) return 0;
  // There is one form: what is read is written back byte for byte, and it
  // holds a version number and a known kind.
  if (paperwick::update::trusted_comment(*release) != comment) std::abort();
  if (!paperwick::update::parse_version(release->version)) std::abort();
  if (release->kind != "bundle" && release->kind != "deb") std::abort();
  if (release->target.find('-') == std::string::npos) std::abort();
  return 0;
}
