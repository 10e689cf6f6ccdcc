/*
 * Reads JSON through nlohmann's SAX interface into a tree built by DomBuilder, which enforces the
 * nesting limit and lets a repeated key replace the earlier value; each failure becomes text
 * ending in the line and column that json_position_text computes. Writing recurses through
 * append_json with a depth counter. It emits object members in the object map's key order and
 * hands strings and doubles to append_json_string and append_json_double. to_json_text catches any
 * JsonWriteError thrown on the way and returns it as a Failure. CanonicalScanner checks, without
 * building a tree, whether text is byte for byte what the writer would produce, and optionally
 * picks out a top-level "id" string.
 */
#include "json_io.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "utf8.h"

namespace paperwick {
namespace {

// Builds the document from the parser's events, with a depth limit. A repeated
// key overwrites the earlier value.
class DomBuilder {
 public:
  // Only a reference to root is kept, so the caller's Json must outlive the parse.
  explicit DomBuilder(Json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
  bool string(Json::string_t& v) { return put(std::move(v)); }
  // Any handler returning false makes sax_parse stop and return false, so binary input ends the
  // parse as a failure.
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  // The key is held until the next value or container claims its slot.
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    // Pops the container opened by the matching start call; a refused start ends the parse, so the
    // stack is never popped when empty.
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  // position counts the characters read, the offending one included; parse_json subtracts one.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    error_position_ = position;
    error_ = e.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  std::size_t error_position() const { return error_position_; }
  const std::string& error() const { return error_; }

 private:
  // The slot the next value goes into.
  Json& slot() {
    // An empty stack means the top-level value, which goes straight into root_.
    if (stack_.empty()) return root_;
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.get_ref<Json::array_t&>().emplace_back();
      return parent.get_ref<Json::array_t&>().back();
    }
    // operator[] finds an existing member, so a repeated key is replaced.
    return parent.get_ref<Json::object_t&>()[std::move(key_)];
  }

  template <class V>
  bool put(V&& v) {
    // slot() appends the array element before this assignment, so each value adds exactly one
    // element.
    slot() = Json(std::forward<V>(v));
    return true;
  }

  bool open(Json::value_t type) {
    // stack_.size() is the number of open containers. With the limit at 128, the 129th nested
    // opening bracket is refused, and too_deep_ lets parse_json tell this apart from a syntax
    // error.
    if (stack_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      too_deep_ = true;
      return false;
    }
    Json& s = slot();
    // Assigning an empty container replaces whatever a repeated key held, dropping the old value
    // and its children.
    s = Json(type);
    stack_.push_back(&s);
    return true;
  }

  Json& root_;
  // Only the innermost open container receives new elements, so no reallocation in a parent array
  // can move a container whose pointer is still on the stack.
  std::vector<Json*> stack_;
  std::string key_;
  bool too_deep_ = false;
  std::size_t error_position_ = 0;
  std::string error_;
};

// Offset of the bracket that opens level `level`, counting levels from 1. The
// text is known to be well formed up to that bracket.
std::size_t deep_bracket_offset(std::string_view text, int level) {
  // Brackets inside strings are skipped; a backslash skips the next character, so an escaped quote
  // does not end the string. Example: level 2 in `[{"a":[` returns offset 1. If no bracket reaches
  // the level, the text's length is returned.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth == level) return i;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return text.size();
}

// nlohmann's message reads "[json.exception.parse_error.101] parse error at
// line 1, column 2: syntax error while ...". Keep the description only.
std::string parser_description(const std::string& what) {
  std::string text = what;
  if (auto bracket = text.find("] "); bracket != std::string::npos && text.front() == '[') {
    text.erase(0, bracket + 2);
  }
  if (text.rfind("parse error", 0) == 0) {
    if (auto colon = text.find(": "); colon != std::string::npos) text.erase(0, colon + 2);
  }
  return text;
}

void append_indent(std::string& out, int depth) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

}  // namespace

std::string json_position_text(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

Expected<Json> parse_json(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return Failure{"a byte-order mark is not allowed at " + json_position_text(text, 0)};
  }
  Json root;
  DomBuilder builder(root);
  // In strict mode, anything after the single value is a parse error; comments are not accepted.
  bool ok =
      Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                      /*strict=*/true, /*ignore_comments=*/false);
  if (ok) return root;
  if (builder.too_deep()) {
    // The depth failure points at the bracket that opens the level past the limit, found by
    // rescanning the text.
    std::size_t at = deep_bracket_offset(text, kMaxJsonDepth + 1);
    return Failure{"nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels at " +
                   json_position_text(text, at)};
  }
  // The parser counts the characters it has read, the offending one included.
  std::size_t at = builder.error_position() > 0 ? builder.error_position() - 1 : 0;
  return Failure{parser_description(builder.error()) + " at " + json_position_text(text, at)};
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Printable ASCII other than the quote and the backslash extends the run.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t n = utf8_char_length(s.substr(i));
      if (n == 0) {
        throw JsonWriteError("a string holds invalid UTF-8 (byte " + std::to_string(c) +
                             " at index " + std::to_string(i) + ")");
      }
      i += n;
      continue;
    }
    // Flushes the run before the escape that replaces byte i.
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) throw JsonWriteError("a number is not finite");
  // Shortest round-trip digits, then laid out the way JavaScript prints
  // numbers: plain notation between 1e-7 and 1e21, exponent notation outside.
  char buf[40];
  // Without a precision, to_chars gives the shortest digits that read back as the same double.
  // Example: 1234.5 gives "1.2345e+03", so digits is "12345", k = 5, exponent is 3 and n = 4.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // position of the decimal point relative to the digits

  if (negative) out.push_back('-');
  // Integral values of at most 21 digits: 100.0 arrives as "1e+02" (k = 1, n = 3) and is written
  // "100.0"; 0.0 gives "0.0".
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    out += std::to_string(n - 1 >= 0 ? n - 1 : 1 - n);
  }
}

namespace {

// An array or object written `depth` levels in opens nesting level depth + 1;
// the reader refuses anything past kMaxJsonDepth, so the writer does too.
void check_nesting(int depth) {
  // A container at depth 127 opens level 128 and passes, while one at depth 128 throws. Scalars
  // open no level and are not checked.
  if (depth >= kMaxJsonDepth) {
    throw JsonWriteError("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
}

}  // namespace

// Empty containers are written inline; others put one item per line, indented by depth + 1 levels,
// with the closing bracket at depth's indentation. Example: [1,[]] at depth 0 becomes "[", "  1,",
// "  []" and "]" on four lines.
void append_json(std::string& out, const Json& value, int depth) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      // 24 bytes hold any 64-bit integer's digits and sign.
      char buf[24];
      auto res = value.is_number_unsigned()
                     ? std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>())
                     : std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
      out.append(buf, res.ptr);
      return;
    }
    case Json::value_t::number_float:
      append_json_double(out, value.get<double>());
      return;
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      check_nesting(depth);
      const auto& items = value.get_ref<const Json::array_t&>();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const Json& item : items) {
        if (!first) out += ",\n";
        first = false;
        append_indent(out, depth + 1);
        append_json(out, item, depth + 1);
      }
      out.push_back('\n');
      append_indent(out, depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      // std::map with std::less<> on std::string orders keys by their bytes as
      // unsigned values, which is UTF-8 code point order.
      check_nesting(depth);
      const auto& members = value.get_ref<const Json::object_t&>();
      if (members.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out += ",\n";
        first = false;
        append_indent(out, depth + 1);
        append_json_string(out, key);
        out += ": ";
        append_json(out, member, depth + 1);
      }
      out.push_back('\n');
      append_indent(out, depth);
      out.push_back('}');
      return;
    }
    case Json::value_t::binary:
      throw JsonWriteError("binary values cannot be written as JSON");
    case Json::value_t::discarded:
      throw JsonWriteError("a discarded value cannot be written as JSON");
  }
}

// On failure the partly written text is dropped and only the message is returned.
Expected<std::string> to_json_text(const Json& value) {
  std::string out;
  try {
    append_json(out, value, 0);
  } catch (const JsonWriteError& e) {
    return Failure{e.what()};
  }
  return out;
}

// ---- Recognising text that is already in written form

namespace {

// Walks the text once, checking every byte against the writer's rules. in_value_ tells the
// outermost object, whose "id" may be captured, from objects nested inside it.
class CanonicalScanner {
 public:
  CanonicalScanner(std::string_view text, std::optional<std::string>* id) : text_(text), id_(id) {}

  // Scans one value at `depth`; on success pos_ is just past it.
  bool value(std::size_t& pos, int depth) {
    // The first character chooses the form, and number() rejects anything that cannot start a
    // number.
    if (pos >= text_.size()) return false;
    switch (text_[pos]) {
      case 'n':
        return literal(pos, "null");
      case 't':
        return literal(pos, "true");
      case 'f':
        return literal(pos, "false");
      case '"':
        return string(pos, nullptr);
      case '[':
        return array(pos, depth);
      case '{':
        return object(pos, depth);
      default:
        return number(pos);
    }
  }

 private:
  bool literal(std::size_t& pos, std::string_view word) {
    if (text_.compare(pos, word.size(), word) != 0) return false;
    pos += word.size();
    return true;
  }

  // Newline, then two spaces per level.
  bool line_start(std::size_t& pos, int depth) {
    // kSpaces covers the deepest indentation: array and object refuse levels past kMaxJsonDepth
    // before asking for depth + 1 levels.
    static const std::string kSpaces(static_cast<std::size_t>(kMaxJsonDepth) * 2, ' ');
    std::size_t n = static_cast<std::size_t>(depth) * 2;
    if (pos + 1 + n > text_.size() || text_[pos] != '\n') return false;
    if (std::memcmp(text_.data() + pos + 1, kSpaces.data(), n) != 0) return false;
    pos += 1 + n;
    return true;
  }

  bool array(std::size_t& pos, int depth) {
    // Same limit as check_nesting: a container at depth d opens level d + 1.
    if (depth + 1 > kMaxJsonDepth) return false;
    ++pos;  // '['
    // Only the writer's inline "[]" is accepted as an empty array; a line break after the bracket
    // must be followed by an element.
    if (pos < text_.size() && text_[pos] == ']') {
      ++pos;
      return true;
    }
    for (;;) {
      if (!line_start(pos, depth + 1) || !nested_value(pos, depth + 1)) return false;
      if (pos >= text_.size()) return false;
      if (text_[pos] == ',') {
        ++pos;
        continue;
      }
      // After the last element, the closing bracket must sit on its own line at the container's
      // indentation. A trailing comma fails because the next line then holds no value.
      return line_start(pos, depth) && pos < text_.size() && text_[pos++] == ']';
    }
  }

  bool object(std::size_t& pos, int depth) {
    if (depth + 1 > kMaxJsonDepth) return false;
    // Only the object the scan starts in has in_value_ unset; nested_value sets it for everything
    // inside.
    const bool top = !in_value_;
    ++pos;  // '{'
    if (pos < text_.size() && text_[pos] == '}') {
      ++pos;
      return true;
    }
    std::string previous, key;
    bool first = true;
    for (;;) {
      if (!line_start(pos, depth + 1) || pos >= text_.size() || text_[pos] != '"') return false;
      key.clear();
      if (!string(pos, &key)) return false;
      // Ascending byte order, which also rules out a repeated key.
      if (!first && !(previous < key)) return false;
      first = false;
      if (text_.compare(pos, 2, ": ") != 0) return false;
      pos += 2;
      // Only a string-valued "id" of the outermost object is captured, decoded. Any other "id" is
      // scanned as an ordinary value.
      if (top && id_ != nullptr && key == "id" && pos < text_.size() && text_[pos] == '"') {
        std::string id;
        if (!string(pos, &id)) return false;
        *id_ = std::move(id);
      } else if (!nested_value(pos, depth + 1)) {
        return false;
      }
      if (pos >= text_.size()) return false;
      if (text_[pos] == ',') {
        ++pos;
        // The swap keeps the key just read as previous without copying; key is cleared before the
        // next read.
        previous.swap(key);
        continue;
      }
      return line_start(pos, depth) && pos < text_.size() && text_[pos++] == '}';
    }
  }

  bool nested_value(std::size_t& pos, int depth) {
    // in_value_ is restored afterwards, so a container still sees its own state after scanning a
    // child.
    bool outer = in_value_;
    in_value_ = true;
    bool ok = value(pos, depth);
    in_value_ = outer;
    return ok;
  }

  // A string in quotes with the writer's escapes only. Decodes into `out`
  // when given.
  bool string(std::size_t& pos, std::string* out) {
    // Raw controls, invalid UTF-8 and every escape the writer does not produce are rejected, so
    // each accepted string has one written form.
    ++pos;  // opening quote
    std::size_t run = pos;
    while (pos < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos]);
      if (c == '"') {
        if (out) out->append(text_.data() + run, pos - run);
        ++pos;
        return true;
      }
      if (c < 0x20) return false;
      if (c < 0x80 && c != '\\') {
        ++pos;
        continue;
      }
      if (c >= 0x80) {
        std::size_t n = utf8_char_length(text_.substr(pos));
        if (n == 0) return false;
        pos += n;
        continue;
      }
      // A backslash: only the escapes the writer produces.
      if (out) out->append(text_.data() + run, pos - run);
      if (pos + 1 >= text_.size()) return false;
      char e = text_[pos + 1];
      char decoded;
      switch (e) {
        case '"':
          decoded = '"';
          break;
        case '\\':
          decoded = '\\';
          break;
        case 'b':
          decoded = '\b';
          break;
        case 'f':
          decoded = '\f';
          break;
        case 'n':
          decoded = '\n';
          break;
        case 'r':
          decoded = '\r';
          break;
        case 't':
          decoded = '\t';
          break;
        case 'u': {
          if (pos + 6 > text_.size() || text_[pos + 2] != '0' || text_[pos + 3] != '0')
            return false;
          int hi = hex_digit(text_[pos + 4]);
          int lo = hex_digit(text_[pos + 5]);
          if (hi < 0 || hi > 1 || lo < 0) return false;
          decoded = static_cast<char>(hi * 16 + lo);
          // These have short forms, which the writer uses.
          if (decoded == '\b' || decoded == '\f' || decoded == '\n' || decoded == '\r' ||
              decoded == '\t') {
            return false;
          }
          if (out) out->push_back(decoded);
          pos += 6;
          run = pos;
          continue;
        }
        default:
          return false;
      }
      if (out) out->push_back(decoded);
      pos += 2;
      run = pos;
    }
    // The text ended before a closing quote.
    return false;
  }

  // Lower-case hexadecimal digits only, as the writer writes them.
  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool number(std::size_t& pos) {
    const std::size_t start = pos;
    std::size_t p = pos;
    const std::size_t end = text_.size();
    bool negative = false;
    if (p < end && text_[p] == '-') {
      negative = true;
      ++p;
    }
    const std::size_t int_start = p;
    if (p >= end || !is_digit(text_[p])) return false;
    // A leading zero ends the integer part, so "01" scans as 0 and the leftover digit fails the
    // caller's next check.
    if (text_[p] == '0') {
      ++p;
    } else {
      while (p < end && is_digit(text_[p])) ++p;
    }
    const std::size_t int_end = p;
    std::size_t frac_start = 0, frac_end = 0;
    bool has_frac = false, has_exp = false;
    if (p < end && text_[p] == '.') {
      has_frac = true;
      frac_start = ++p;
      while (p < end && is_digit(text_[p])) ++p;
      frac_end = p;
      if (frac_end == frac_start) return false;
    }
    if (p < end && (text_[p] == 'e' || text_[p] == 'E')) {
      has_exp = true;
      ++p;
      if (p < end && (text_[p] == '+' || text_[p] == '-')) ++p;
      std::size_t exp_digits = p;
      while (p < end && is_digit(text_[p])) ++p;
      if (p == exp_digits) return false;
    }
    std::string_view token = text_.substr(start, p - start);
    pos = p;
    if (!has_frac && !has_exp) {
      // An integer reads back as an integer when it fits 64 bits; "-0"
      // reads as 0.
      if (negative) {
        // "-0" is rejected because the writer would write the integer as "0".
        if (int_end - int_start == 1 && text_[int_start] == '0') return false;
        std::int64_t v;
        auto r = std::from_chars(token.data(), token.data() + token.size(), v);
        // from_chars fails with result_out_of_range outside the 64-bit range, so such integers are
        // rejected.
        return r.ec == std::errc() && r.ptr == token.data() + token.size();
      }
      std::uint64_t v;
      auto r = std::from_chars(token.data(), token.data() + token.size(), v);
      return r.ec == std::errc() && r.ptr == token.data() + token.size();
    }
    // Fast path. Example: "0.000001" has five leading zeros in its fraction and one significant
    // digit, so it is accepted; "0.0000001" has six and falls through to the comparison below,
    // where the writer's "1e-7" differs.
    if (has_frac && !has_exp) {
      // Plain decimals of at most 15 significant digits are their own
      // shortest form, as long as the writer would use plain notation for
      // them and no trailing zero is written beyond the ".0" of whole values.
      std::string_view int_part = text_.substr(int_start, int_end - int_start);
      std::string_view frac = text_.substr(frac_start, frac_end - frac_start);
      bool whole = frac == "0";
      if (!whole && frac.back() == '0') return false;
      std::size_t significant;
      bool in_range;
      if (int_part == "0") {
        std::size_t zeros = 0;
        while (zeros < frac.size() && frac[zeros] == '0') ++zeros;
        significant = whole ? 1 : frac.size() - zeros;
        in_range = whole || zeros <= 5;
      } else {
        significant = int_part.size() + (whole ? 0 : frac.size());
        // The writer uses plain notation for at most 21 integer digits.
        in_range = int_part.size() <= 21;
      }
      // Every decimal of at most 15 significant digits survives a round trip through a double, so
      // these digits are already the shortest form.
      if (significant <= 15 && in_range) return true;
    }
    // Anything else: compare with what the writer makes of the value.
    double v;
    auto r = std::from_chars(token.data(), token.data() + token.size(), v);
    if (r.ec != std::errc() || r.ptr != token.data() + token.size() || !std::isfinite(v)) {
      return false;
    }
    std::string written;
    append_json_double(written, v);
    return written == token;
  }

  std::string_view text_;
  std::optional<std::string>* id_;
  bool in_value_ = false;
};

}  // namespace

// depth is the nesting level of the value's own line, as in append_json. The scanner's position is
// returned only when the whole value matched.
std::size_t scan_canonical_json(std::string_view text, std::size_t pos, int depth,
                                std::optional<std::string>* id) {
  CanonicalScanner scanner(text, id);
  if (!scanner.value(pos, depth)) return std::string_view::npos;
  return pos;
}

}  // namespace paperwick
