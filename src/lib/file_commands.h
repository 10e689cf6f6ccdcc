// Whole-file reading and writing for the UI, which has no file access of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dispatcher.h"

namespace paperwick {

// Files above this size are refused by `read_file_bytes`.
inline constexpr std::uint64_t kMaxExchangeFileBytes = 52428800;

// The system's error text for errno `err`, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Reads the whole file at `path` as raw bytes.
Answer read_file_bytes(const std::string& path);

// Decodes an "x-path" header value: %XX (either case) becomes that byte, every
// other byte is kept; the result is read as UTF-8 with invalid sequences
// replaced. Nothing when the value holds a byte other than tab or printable ASCII.
std::optional<std::string> decode_x_path(const std::string& header);

// Writes the call's raw body to the path named by its "x-path" header. The
// file is replaced whole: the bytes go to a temporary sibling first, so a
// failed write leaves the previous file untouched.
Answer write_file_bytes(const Call& call);

// Command adapters with argument reading.
Answer read_file_bytes_command(const Call& call);

}  // namespace paperwick
