// Unpacking a per-user bundle (a .tar.gz of the program's install tree under
// one top folder) into a fresh folder. The archive comes from the network:
// absolute names, "..", links that point anywhere but down inside the tree,
// hard links, device files, pipes and sockets are refused, and so is more
// than a sane amount of data. On any failure the folder is removed again.
#pragma once

#include <cstdint>
#include <filesystem>

#include "minisign.h"
#include "result.h"

namespace paperwick::update {

struct UnpackLimits {
  std::uint64_t max_bytes = 1ull << 30;
  std::uint64_t max_entries = 100000;
};

// Unpacks `archive` into `dest`, which must not exist yet; the archive's top
// folder is left out, so its bin/paperwick becomes dest/bin/paperwick.
Status unpack_bundle(const std::filesystem::path& archive, const std::filesystem::path& dest,
                     const UnpackLimits& limits = {});

// The same from an open file, read from its start. With `verified`, every
// byte read is hashed again, and the unpacking fails (and `dest` is removed)
// unless the whole file still has that hash: what is unpacked is what the
// signature was checked over, whatever happened to the file in between.
Status unpack_bundle(int archive_fd, const std::filesystem::path& dest, const UnpackLimits& limits,
                     const Digest* verified);

}  // namespace paperwick::update
