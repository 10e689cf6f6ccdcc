// Version numbers as the release description gives them: semantic versions
// (MAJOR.MINOR.PATCH, an optional pre-release after "-", optional build data
// after "+"), compared by the precedence rules of Semantic Versioning 2.0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paperwick::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // The pre-release identifiers ("beta", "2" of 1.0.0-beta.2); empty for a release.
  std::vector<std::string> pre;
};

// Nothing when `text` is not a semantic version (leading zeros, empty
// identifiers, other characters, numbers past 64 bits).
std::optional<Version> parse_version(std::string_view text);

// Negative, zero or positive as `a` comes before, with, or after `b`. Build
// data does not count.
int compare_versions(const Version& a, const Version& b);

}  // namespace paperwick::update
