/*
 * Turns request text into JSON under checks made in order: UTF-8 first, then a nesting count, then
 * the library parse, so each refusal carries its own message for the client. The member helpers
 * read one typed field each out of a parsed object, and the writer appends a string already
 * quoted.
 */
#include "json_limits.h"

#include "util.h"

namespace pws {

JsonParse parse_json(std::string_view text, int max_depth) {
  JsonParse out;
  if (!valid_utf8(text)) {
    out.error = "Body is not valid UTF-8";
    return out;
  }
  // Nesting is measured before parsing so a hostile body never reaches the
  // parser's stack.
  int depth = 0;
  // Brackets inside strings are not nesting: the scan tracks whether it is inside a string and
  // whether the last character was a backslash, so in {"a":"[[\"["} the depth reaches only 1.
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        out.error = "JSON is nested too deeply";
        return out;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  // No callback, no exceptions, no comments: a parse error gives a discarded value instead of
  // throwing.
  out.value = Json::parse(text.begin(), text.end(), nullptr, false, false);
  if (out.value.is_discarded()) {
    out.error = "Body is not valid JSON";
    out.value = nullptr;
    return out;
  }
  out.ok = true;
  return out;
}

bool only_keys(const Json& object, std::initializer_list<std::string_view> keys,
               std::string& unknown) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (auto k : keys) known = known || it.key() == k;
    if (!known) {
      unknown = it.key();
      return false;
    }
  }
  return true;
}

const std::string* string_member(const Json& object, const char* key, std::size_t max_len) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  const auto& s = it->get_ref<const std::string&>();
  // A string longer than max_len counts as absent, like a missing or non-string member, so callers
  // test only for null.
  return s.size() > max_len ? nullptr : &s;
}

std::optional<std::int64_t> integer_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return std::nullopt;
}

void append_json_string(std::string& out, std::string_view text) {
  // Printable ASCII other than the quote and the backslash is written as it
  // is; anything else goes through the library's own escaping.
  for (char c : text)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      // Bytes of multi-byte UTF-8 fail one of the first two tests whichever way char is signed, so
      // any non-ASCII text takes this path and the whole text is escaped in one dump.
      out += Json(std::string(text)).dump();
      return;
    }
  out += '"';
  out += text;
  out += '"';
}

}  // namespace pws
