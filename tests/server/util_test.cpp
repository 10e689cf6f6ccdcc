/*
 * Checks small server helpers: base64url round trips and strict decoding, the loopback-only
 * redirect URI rule, JSON nesting and trailing-data limits, the hand-written JSON string writer
 * against library output, and UTF-8 prefix cutting and validation.
 */
#include "util.h"

#include <gtest/gtest.h>

#include "input.h"
#include "json_limits.h"

namespace pws {
namespace {

TEST(Base64url, RoundTripsAndRefusesOtherSpellings) {
  // Lengths 0 to 39 cover every remainder modulo 3, so each possible short final group is
  // round-tripped without padding.
  for (std::size_t n = 0; n < 40; ++n) {
    auto b = random_bytes(n);
    auto text = base64url_encode(b);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(base64url_decode(text), b);
  }
  // Each entry is refused for a different reason: a lone character, padding, the standard
  // alphabet's + and /, a space, or stray low bits.
  for (const char* bad : {"a", "ab=", "a+b/", "ab c", "AB", "AAB"}) {
    SCOPED_TRACE(bad);
    // "AB" and "AAB" have stray low bits, so they are a second spelling.
    EXPECT_FALSE(base64url_decode(bad).has_value());
  }
  EXPECT_EQ(base64url_decode("AA"), Bytes{0});
}

TEST(RedirectUri, OnlyLoopbackCallback) {
  EXPECT_TRUE(valid_redirect_uri("http://127.0.0.1:1/callback"));
  EXPECT_TRUE(valid_redirect_uri("http://127.0.0.1:65535/callback"));
  for (const char* bad : {"http://127.0.0.1:65536/callback", "http://127.0.0.1:08080/callback",
                          "http://127.0.0.1:/callback", "http://127.0.0.1:80/callback?x=1",
                          "http://127.0.0.1:80/Callback", "http://[::1]:80/callback",
                          "http://127.0.0.2:80/callback", "http://127.0.0.1:80#/callback"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(valid_redirect_uri(bad));
  }
}

TEST(JsonLimits, NestingIsCountedOutsideStrings) {
  // Brackets inside a string do not count toward nesting, while 16 real levels pass and 17 fail.
  EXPECT_TRUE(parse_json(R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})").ok);
  EXPECT_FALSE(parse_json(std::string(17, '[') + std::string(17, ']')).ok);
  EXPECT_TRUE(parse_json(std::string(16, '[') + std::string(16, ']')).ok);
  EXPECT_FALSE(parse_json("{} {}").ok);
  EXPECT_FALSE(parse_json("{\"a\":1,}").ok);
}

TEST(JsonText, StringsAreWrittenAsTheLibraryWritesThem) {
  using namespace std::string_literals;
  for (const std::string& text :
       {""s, "AbZ09-_"s, "a\"b"s, "back\\slash"s, "tab\tnew\nline"s, "nul\0x"s, "\x7f"s,
        "caf\xc3\xa9"s, "\xf0\x9f\x93\x9d note"s, "</script>"s}) {
    std::string out = "x";
    append_json_string(out, text);
    // Every sample, including NUL, DEL, multibyte UTF-8 and a closing script tag, must come out
    // byte for byte as the library writes it.
    EXPECT_EQ(out, "x" + Json(text).dump());
  }
}

TEST(Utf8, PrefixCutsWholeCharacters) {
  // A limit of 2 yields h plus the whole two-byte é, three bytes, rather than splitting it.
  EXPECT_EQ(utf8_prefix("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(valid_utf8("\xc0\xaf"));      // overlong
}

}  // namespace
}  // namespace pws
