// Reading and writing the program's JSON data files.
//
// Writing: UTF-8 without a byte-order mark, two-space indentation, one member
// or element per line, object members in ascending order of their keys' UTF-8
// bytes, no line break after the last bracket. Strings escape only the
// quotation mark, the backslash and U+0000..U+001F; everything else is written
// as its UTF-8 bytes. Integers stay integers; other numbers are written in the
// shortest form that reads back as the same double, with ".0" when integral.
// A string holding invalid UTF-8, or a number that is not finite, cannot be
// written: the writer fails rather than store something the reader would
// refuse later.
//
// Reading: strict JSON; a byte-order mark, nesting deeper than 128 levels and
// invalid UTF-8 inside strings do not parse; a repeated key keeps the last
// value. A failure's text ends with " at line L column C" (both counted from
// 1, columns in characters).
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "interfaces.h"
#include "result.h"

namespace paperwick {

inline constexpr int kMaxJsonDepth = 128;

Expected<Json> parse_json(std::string_view text);

// The document text of `value` by the writing rules.
Expected<std::string> to_json_text(const Json& value);

// Appends `value` as it appears nested `depth` levels deep (the indentation of
// its inner lines). Throws JsonWriteError when the value cannot be written.
void append_json(std::string& out, const Json& value, int depth);

// Appends a double by the number rule (no sign handling beyond the value's own).
void append_json_double(std::string& out, double value);

// Appends a string in quotes by the escaping rule. Throws JsonWriteError on
// invalid UTF-8.
void append_json_string(std::string& out, std::string_view text);

// Line and column ("line L column C") of the byte at `offset` in `text`.
std::string json_position_text(std::string_view text, std::size_t offset);

class JsonWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace paperwick

namespace paperwick {

// Checks whether `text`, from `pos`, holds a value exactly as append_json
// would write it at `depth` (valid JSON, members in order without repeats,
// canonical escapes and numbers, the writer's whitespace). Returns the offset
// just past the value, or std::string_view::npos when the text differs in any
// way; such text is then read and written again the ordinary way. When `id`
// is given and the value is an object whose member "id" is a string, that
// string is stored there.
std::size_t scan_canonical_json(std::string_view text, std::size_t pos, int depth,
                                std::optional<std::string>* id = nullptr);

}  // namespace paperwick
