/*
 * Decodes one CBOR item with a recursive reader over a byte buffer. Reader::item takes a header
 * byte and its argument, then fills in a scalar, takes a view of a string inside the buffer, or
 * calls itself once for each array or map element with the depth raised by one. The first failure
 * stores a short phrase and returns false all the way up. decode then copies that phrase out, or
 * on success reports how many bytes the item took. Strings are views, so the input buffer must
 * outlive the returned Item.
 */
#include "cbor_decode.h"

namespace pws::cbor {

namespace {

// The read position only moves forward; decode makes one Reader for each top-level item.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // Depth starts at 0 for the top item, so with kMaxDepth 8, items at depths 0 to 8 are accepted
  // and any element of a container at depth 8 fails.
  bool item(Item& out, int depth) {
    if (depth > kMaxDepth) return fail("nested too deeply");
    if (pos_ >= size_) return fail("ends early");
    std::uint8_t head = data_[pos_++];
    // The top three bits give the major type and the low five bits the additional info; for
    // example 0x83 is major 4, info 3, an array of three.
    int major = head >> 5;
    int info = head & 0x1f;
    if (info == 31) return fail("an indefinite length is not accepted");
    if (info >= 28) return fail("a reserved header");
    std::uint64_t arg = info;
    if (info >= 24) {
      // Info 24, 25, 26 and 27 give 1, 2, 4 and 8 bytes, read big-endian: 0x19 0x01 0x00 gives
      // 256.
      std::size_t n = std::size_t{1} << (info - 24);  // 1, 2, 4 or 8 bytes follow
      // Written as size_ - pos_ rather than pos_ + n, so the check cannot overflow.
      if (size_ - pos_ < n) return fail("ends early");
      arg = 0;
      for (std::size_t i = 0; i < n; ++i) arg = (arg << 8) | data_[pos_++];
    }
    switch (major) {
      case 0:
        out.type = Item::Type::Unsigned;
        out.value = arg;
        return true;
      case 1:
        out.type = Item::Type::Negative;
        out.value = arg;
        return true;
      case 2:
      case 3: {
        // The 64-bit argument is compared before the cast to size_t, so an oversized length cannot
        // wrap.
        if (arg > size_ - pos_) return fail("a string is longer than the data");
        out.type = major == 2 ? Item::Type::Bytes : Item::Type::Text;
        out.data = std::string_view(reinterpret_cast<const char*>(data_ + pos_),
                                    static_cast<std::size_t>(arg));
        pos_ += static_cast<std::size_t>(arg);
        return true;
      }
      case 4:
      case 5: {
        // Every element takes at least one byte, so a count larger than the
        // bytes left cannot be honest; checked before anything is allocated.
        std::uint64_t left = size_ - pos_;
        // A map needs two elements per entry; testing arg against left / 2 avoids overflowing arg
        // * 2. With 5 bytes left, a map of 3 entries fails because 3 > 2.
        if (arg > left || (major == 5 && arg > left / 2))
          return fail("a count is larger than the data");
        std::size_t count = static_cast<std::size_t>(major == 5 ? arg * 2 : arg);
        out.type = major == 4 ? Item::Type::Array : Item::Type::Map;
        // Grown as elements are read, not sized from the count: what is
        // allocated stays in proportion to the bytes actually read.
        for (std::size_t i = 0; i < count; ++i)
          if (!item(out.items.emplace_back(), depth + 1)) return false;
        // Keys are checked only after every entry has been read, so a failure inside an element is
        // reported first.
        if (major == 5 && !distinct_keys(out)) return fail("a map repeats a key");
        return true;
      }
      case 6:
        return fail("tags are not accepted");
      default:
        // Major 7 is left here. Only 0xf4, 0xf5 and 0xf6 pass; floats and one-byte simple values
        // have info 24 or above.
        if (info >= 24 || arg < 20 || arg > 22)
          return fail("only false, true and null are accepted");
        out.type = Item::Type::Simple;
        out.value = arg;
        return true;
    }
  }

  std::size_t pos() const { return pos_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(const char* why) {
    error_ = why;
    return false;
  }
  // Containers never compare equal, and Unsigned 1 differs from Negative 1 by type.
  static bool same_key(const Item& a, const Item& b) {
    if (a.type != b.type) return false;
    if (a.type == Item::Type::Bytes || a.type == Item::Type::Text) return a.data == b.data;
    if (a.type == Item::Type::Array || a.type == Item::Type::Map) return false;
    return a.value == b.value;
  }
  // Maps here are a handful of entries; pairwise comparison is enough.
  static bool distinct_keys(const Item& map) {
    // Stepping by two visits only the keys.
    for (std::size_t i = 0; i < map.items.size(); i += 2)
      for (std::size_t j = i + 2; j < map.items.size(); j += 2)
        if (same_key(map.items[i], map.items[j])) return false;
    return true;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// A Negative value n means -1 - n, so value 0 gives -1 and INT64_MAX gives INT64_MIN; anything
// larger is refused.
std::optional<std::int64_t> Item::integer() const {
  constexpr std::uint64_t max = static_cast<std::uint64_t>(INT64_MAX);
  if (type == Type::Unsigned && value <= max) return static_cast<std::int64_t>(value);
  if (type == Type::Negative && value <= max) return -1 - static_cast<std::int64_t>(value);
  return std::nullopt;
}

const Item* Item::find(std::string_view text_key) const {
  if (type != Type::Map) return nullptr;
  // The i + 1 bound keeps a value after every key; the first match is returned.
  for (std::size_t i = 0; i + 1 < items.size(); i += 2)
    if (items[i].type == Type::Text && items[i].data == text_key) return &items[i + 1];
  return nullptr;
}

const Item* Item::find(std::int64_t int_key) const {
  if (type != Type::Map) return nullptr;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2)
    if (items[i].integer() == int_key) return &items[i + 1];
  return nullptr;
}

// `used` is written only on success.
std::optional<Item> decode(const std::uint8_t* data, std::size_t size, std::size_t& used,
                           std::string& error) {
  Reader reader(data, size);
  Item out;
  if (!reader.item(out, 0)) {
    error = reader.error();
    return std::nullopt;
  }
  used = reader.pos();
  return out;
}

}  // namespace pws::cbor
