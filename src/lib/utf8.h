// UTF-8 checks on bytes from outside (command lines, requests, stored
// secrets, files), on GLib's decoder. A NUL byte counts as a character, as
// it does in JSON text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace paperwick {

// Whether the bytes are UTF-8 text.
bool is_utf8(std::string_view bytes);

// The bytes as UTF-8 text: each maximal invalid part (the longest start of a
// sequence that could still have been valid, or else one byte) becomes one
// U+FFFD, as browsers decode.
std::string utf8_lossy(std::string_view bytes);

// The length of the well-formed character at the start of `bytes`, or 0.
std::size_t utf8_char_length(std::string_view bytes);

}  // namespace paperwick
