// The release description the update server publishes (latest.json):
//
//   {"version": "0.2.0", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
//
// It comes from the network, so every field is checked for its type and
// size before anything is done with it.
#pragma once

#include <string>
#include <string_view>

#include "result.h"
#include "semver.h"

namespace paperwick::update {

// Larger descriptions are refused unread.
inline constexpr std::size_t kMaxDescription = 1u << 20;

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Release {
  std::string version;
  Version parsed;
  std::string notes;
  std::string pub_date;
  // The platform entries by key ("linux-x86_64", "linux-x86_64-bundle").
  std::vector<std::pair<std::string, PlatformEntry>> platforms;
};

Expected<Release> parse_release(std::string_view body);

// The entry for this system: "<target>-<kind>" (the way this copy was
// installed) when the release has one, else "<target>".
Expected<PlatformEntry> platform_entry(const Release& release, std::string_view target,
                                       std::string_view kind);

}  // namespace paperwick::update
