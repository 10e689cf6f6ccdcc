/*
 * Turns the `geo` argument of the note-window command into a Geo, accepting either an object with
 * members x, y, w and h or a four-element array in that order, and checks each number against its
 * field's 32-bit range before narrowing it. It also derives a note window's label and page address
 * from a note id, and decides which window labels may use the shell operations.
 * open_note_window_command ties the parts together: it reads the call's arguments, then hands them
 * to the NoteWindows implementation and turns its error text into a failing Answer.
 */
#include "geo.h"

#include <glib.h>

#include <array>
#include <limits>
#include <stdexcept>

#include "contract.h"

namespace paperwick {

namespace {

// Field names in the order both input forms use, so parts[i], the range check and the error
// messages all share one index.
constexpr std::array<const char*, 4> kFields = {"x", "y", "w", "h"};

// Returns v as a 64-bit integer when it is an integral JSON number within [lo, hi], else throws.
// Unsigned and signed JSON integers are read separately so that a value above INT64_MAX is
// compared before any conversion could wrap it; a float, even 3.0, fails as a type mismatch.
// Example: w = 4294967296 against hi = 4294967295 throws the range message.
std::int64_t whole_number(const Json& v, const char* field, std::int64_t lo, std::int64_t hi) {
  auto out_of_range = [&] {
    return std::invalid_argument(std::string("field `") + field + "`: invalid value: integer `" +
                                 v.dump() + "`, expected an integer from " + std::to_string(lo) +
                                 " to " + std::to_string(hi));
  };
  // Only the upper bound is checked here: every caller passes a lo of zero or less, which no
  // unsigned value can fall below.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) throw out_of_range();
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if (s < lo || s > hi) throw out_of_range();
    return s;
  }
  throw std::invalid_argument(std::string("field `") + field +
                              "`: " + Args::type_mismatch(v, "an integer"));
}

}  // namespace

// Pointers to the four values are collected first, so both forms go through one range check. In
// the object form, extra members are ignored and a missing one is reported in x, y, w, h order.
Geo parse_geo(const Json& value) {
  std::array<const Json*, 4> parts{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto it = value.find(kFields[i]);
      if (it == value.end())
        throw std::invalid_argument(std::string("missing field `") + kFields[i] + "`");
      parts[i] = &*it;
    }
  } else if (value.is_array()) {
    // The length is checked before indexing, so value[i] below never goes past the array.
    if (value.size() != 4) {
      throw std::invalid_argument("invalid length " + std::to_string(value.size()) +
                                  ", expected struct Geo with 4 elements");
    }
    for (std::size_t i = 0; i < 4; ++i) parts[i] = &value[i];
  } else {
    throw std::invalid_argument(Args::type_mismatch(value, "struct Geo"));
  }
  // The bounds are held as 64-bit values so that both the int32 and the uint32 range can be
  // expressed, and the casts below cannot truncate a value that passed.
  constexpr std::int64_t kIntMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kIntMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kUintMax = std::numeric_limits<std::uint32_t>::max();
  Geo geo;
  geo.x = static_cast<std::int32_t>(whole_number(*parts[0], kFields[0], kIntMin, kIntMax));
  geo.y = static_cast<std::int32_t>(whole_number(*parts[1], kFields[1], kIntMin, kIntMax));
  geo.w = static_cast<std::uint32_t>(whole_number(*parts[2], kFields[2], 0, kUintMax));
  geo.h = static_cast<std::uint32_t>(whole_number(*parts[3], kFields[3], 0, kUintMax));
  return geo;
}

// One character outside the allowed set, or invalid UTF-8, switches the whole id to hex. Example:
// "a b" becomes the prefix, "~" and "612062". A plain label never has "~" after the prefix, so a
// hex label cannot equal a plain one.
std::string note_window_label(std::string_view id) {
  // Validation comes first because g_utf8_next_char and g_utf8_get_char step through the bytes as
  // if they were valid UTF-8. An empty id passes and yields the bare prefix.
  bool plain = g_utf8_validate(id.data(), static_cast<gssize>(id.size()), nullptr);
  for (const char* p = id.data(); plain && p < id.data() + id.size(); p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    plain = g_unichar_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  }
  if (plain) return std::string(kNoteLabelPrefix) + std::string(id);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string label = std::string(kNoteLabelPrefix) + "~";
  for (unsigned char c : id) {
    label += kHex[c >> 4];
    label += kHex[c & 0xF];
  }
  return label;
}

// Each byte outside letters, digits, "-", "_", "." and "~" becomes %XX in upper-case hex, so a
// multibyte character is encoded byte by byte. Example: "a/b" gives index.html?note=a%2Fb.
std::string note_window_page(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string page = "index.html?note=";
  for (unsigned char c : id) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      page += static_cast<char>(c);
    } else {
      page += '%';
      page += kHex[c >> 4];
      page += kHex[c & 0xF];
    }
  }
  return page;
}

// Any label with the note prefix passes, including the hex-encoded ones from note_window_label.
bool shell_access_allowed(const std::string& label) {
  return label == kBoardLabel || label.starts_with(kNoteLabelPrefix);
}

// All arguments are read before the shell is called, so a bad id or geo throws without opening
// anything. An absent alwaysOnTop means false, and an absent geo is passed on as an empty
// optional.
Answer open_note_window_command(NoteWindows& windows, const Call& call) {
  Args args(call);
  std::string id = args.string("id");
  bool on_top = args.optional_boolean("alwaysOnTop").value_or(false);
  std::optional<Geo> geo = args.read_optional<Geo>("geo", parse_geo);
  if (auto e = windows.open_note_window(id, on_top, geo)) return Answer::fail(*e);
  return Answer::ok();
}

}  // namespace paperwick
