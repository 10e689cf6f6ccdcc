// Reading request bodies as JSON under limits on size and nesting.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pws {

using Json = nlohmann::json;

struct JsonParse {
  bool ok = false;
  Json value;
  std::string error;  // a text for the client when !ok
};

inline constexpr int kMaxJsonDepth = 16;

// Parses strict JSON (UTF-8, no comments, nothing after the value) whose
// nesting is at most `max_depth` levels deep.
JsonParse parse_json(std::string_view text, int max_depth = kMaxJsonDepth);

// Checks that an object has only the given members.
bool only_keys(const Json& object, std::initializer_list<std::string_view> keys,
               std::string& unknown);

// The object's member `key` when it is a string of at most max_len bytes.
const std::string* string_member(const Json& object, const char* key, std::size_t max_len);
// The object's member `key` when it is a whole number within 64 bits.
std::optional<std::int64_t> integer_member(const Json& object, const char* key);

// Appends the text as a JSON string, exactly as Json(text).dump() writes it.
void append_json_string(std::string& out, std::string_view text);

}  // namespace pws
