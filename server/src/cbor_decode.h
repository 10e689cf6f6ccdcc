// A CBOR decoder (RFC 8949) for the small subset passkeys use: integers,
// byte and text strings, arrays, maps and the simple values false, true and
// null, all of definite length. It reads untrusted input, so no declared
// length or count may claim more than the bytes that are left, nesting is
// bounded, and what it allocates is bounded by the size of the input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pws::cbor {

struct Item {
  enum class Type { Unsigned, Negative, Bytes, Text, Array, Map, Simple };
  Type type = Type::Simple;
  // Unsigned: the value; Negative: the n of -1 - n; Simple: 20 false,
  // 21 true, 22 null.
  std::uint64_t value = 0;
  // The content of a byte or text string; a view into the decoded input.
  std::string_view data;
  // Array elements, or map keys and values in turn.
  std::vector<Item> items;

  // The integer value of an Unsigned or Negative item that fits in 64 bits.
  std::optional<std::int64_t> integer() const;
  // Map lookups; nullptr when this is not a map or has no such key.
  const Item* find(std::string_view text_key) const;
  const Item* find(std::int64_t int_key) const;
};

inline constexpr int kMaxDepth = 8;

// Decodes one item from the front of data; `used` gets its length in bytes.
// On failure returns nothing and says why in `error` (a short lower-case
// phrase, such as "a count is larger than the data").
std::optional<Item> decode(const std::uint8_t* data, std::size_t size, std::size_t& used,
                           std::string& error);

}  // namespace pws::cbor
