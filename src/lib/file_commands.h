// Whole-file reading and writing for the UI, which has no file access of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dispatcher.h"

namespace paperwick {

// Files above this size are refused by `read_file_bytes`.
inline constexpr std::uint64_t kMaxExchangeFileBytes = 52428800;

// The system's error text for errno `err`, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Reads the whole file at `path`: "This file is too big to be a Paperwick
// file." above the limit, "Could not read {path}: {reason}" when it cannot.
Expected<std::vector<std::uint8_t>> read_file(const std::string& path);
// The same, as the command answers it (raw bytes).
Answer read_file_bytes(const std::string& path);

// Decodes an "x-path" header value: %XX (either case) becomes that byte, every
// other byte is kept; the result is read as UTF-8 with invalid sequences
// replaced. Nothing when the value holds a byte other than tab or printable ASCII.
std::optional<std::string> decode_x_path(const std::string& header);

// Replaces the file at `path` whole with `bytes` (through a link, the file it
// names): the bytes go to a temporary sibling first, so a failed write leaves
// the previous file untouched. "Could not write {path}: {reason}" otherwise.
Status write_file(const std::string& path, std::span<const std::uint8_t> bytes);
// The command: the call's raw body to the path named by its "x-path" header
// ("expected raw bytes", "missing path" for a call of the wrong shape).
Answer write_file_bytes(const Call& call);

// Command adapters with argument reading.
Answer read_file_bytes_command(const Call& call);

}  // namespace paperwick
