/*
 * Tests for the JSON writer, the reader and the recogniser of written form. to_json_text writes
 * objects with keys in byte order and two-space indentation, writes doubles in shortest round-trip
 * form that always carries a fraction or an exponent, and refuses any value that could not be read
 * back as itself. parse_json reports every failure with a line and column and stops beyond 128
 * levels of nesting. scan_canonical_json accepts a text only when it is exactly what the writer
 * produces, which the last test checks by parsing and rewriting every one-byte change the
 * recogniser accepts.
 */
#include "json_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace paperwick {
namespace {

// One document touching every writing rule: byte order of keys (upper case,
// lower case, non-ASCII), escapes, integers of both signs and widths,
// doubles, empty containers, nesting.
TEST(JsonWriter, FixtureIsByteExact) {
  // Keys are inserted out of order; the expected text lists them by byte value, so "Zeta" comes
  // before "a" and the multibyte key comes last.
  Json doc = Json::object();
  doc["z"] = Json::array({1, -2, Json::array(), Json::object()});
  doc["\xC3\xA9t\xC3\xA9"] = "caf\xC3\xA9 / \xF0\x9F\x98\x80";
  doc["Zeta"] = true;
  doc["a"] = Json::object({{"b", nullptr}, {"a", false}});
  doc["esc"] = std::string("q\" b\\ \b\f\n\r\t \x01\x1f\x7f") + std::string(1, '\0');
  // The extremes of both 64-bit integer kinds must be written as exact integers, not as doubles.
  doc["n"] = Json::object({{"big", std::numeric_limits<std::uint64_t>::max()},
                           {"min", std::numeric_limits<std::int64_t>::min()},
                           {"half", 0.5},
                           {"whole", 3.0},
                           {"negzero", -0.0},
                           {"tenth", 0.1}});

  // "whole" is written as 3.0 and "negzero" as -0.0: a double always keeps a fraction part, so it
  // reads back as a float.
  const std::string expected =
      "{\n"
      "  \"Zeta\": true,\n"
      "  \"a\": {\n"
      "    \"a\": false,\n"
      "    \"b\": null\n"
      "  },\n"
      "  \"esc\": \"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f\\u0000\",\n"
      "  \"n\": {\n"
      "    \"big\": 18446744073709551615,\n"
      "    \"half\": 0.5,\n"
      "    \"min\": -9223372036854775808,\n"
      "    \"negzero\": -0.0,\n"
      "    \"tenth\": 0.1,\n"
      "    \"whole\": 3.0\n"
      "  },\n"
      "  \"z\": [\n"
      "    1,\n"
      "    -2,\n"
      "    [],\n"
      "    {}\n"
      "  ],\n"
      "  \"\xC3\xA9t\xC3\xA9\": \"caf\xC3\xA9 / \xF0\x9F\x98\x80\"\n"
      "}";
  auto text = to_json_text(doc);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, expected);

  // Reading it back gives the same value, integers still integers.
  auto back = parse_json(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, doc);
  EXPECT_TRUE((*back)["n"]["big"].is_number_unsigned());
  EXPECT_TRUE((*back)["n"]["min"].is_number_integer());
  // Reading back must keep the kinds as well as the values: unsigned max stays unsigned, signed
  // min stays signed, and 3.0 stays a float.
  EXPECT_TRUE((*back)["n"]["whole"].is_number_float());
}

TEST(JsonWriter, NumbersAreShortestRoundTrip) {
  struct Case {
    double value;
    const char* text;
  };
  // 1e20 is still written in full digits with ".0", while 1e21 switches to exponent form; 1e-6 is
  // written as a decimal, while 1.5e-7 takes an exponent. 9007199254740993 cannot be held in a
  // double, so the literal already rounds to ...992, and that is what gets printed.
  const Case cases[] = {
      {0.0, "0.0"},
      {1.0, "1.0"},
      {-250.0, "-250.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {1e20, "100000000000000000000.0"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992.0"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_json_double(out, c.value);
    EXPECT_EQ(out, c.text) << c.text;
    auto back = parse_json(out);
    ASSERT_TRUE(back.ok()) << out;
    EXPECT_TRUE(back->is_number_float()) << out;
    // Every printed form must parse back to a float exactly equal to the original double.
    EXPECT_EQ(back->get<double>(), c.value) << out;
  }
}

TEST(JsonWriter, RefusesWhatCouldNotBeReadBack) {
  struct Case {
    const char* name;
    Json value;
  };
  // Each case is something the writer must refuse: malformed UTF-8 in a string or a key, NaN,
  // infinity inside an array, and a binary value. None of these could be read back as the same
  // value.
  const Case cases[] = {
      {"stray continuation byte", Json("a\x80z")},
      {"truncated sequence", Json("\xE2\x82")},
      {"overlong encoding", Json("\xC0\xAF")},
      {"encoded surrogate", Json("\xED\xA0\x80")},
      {"beyond U+10FFFF", Json("\xF4\x90\x80\x80")},
      {"invalid key", Json::object({{"k\xFF", 1}})},
      {"not a number", Json(std::nan(""))},
      {"infinity", Json::array({std::numeric_limits<double>::infinity()})},
      {"binary", Json::binary({1, 2})},
  };
  for (const Case& c : cases) {
    auto text = to_json_text(c.value);
    EXPECT_FALSE(text.ok()) << c.name;
    if (!text.ok()) {
      EXPECT_FALSE(text.error().empty()) << c.name;
    }
  }
  // Bad UTF-8 is reported with a message containing "invalid UTF-8"; the note store tests search
  // for this same text.
  EXPECT_NE(to_json_text(Json("a\x80z")).error().find("invalid UTF-8"), std::string::npos);
}

// `levels` arrays, one inside the other, around 0.
Json nested_arrays(int levels) {
  // The value is built from the inside out: each pass wraps the previous value, so levels = 2
  // gives [[0]].
  Json value = 0;
  for (int i = 0; i < levels; ++i) value = Json::array({std::move(value)});
  return value;
}

TEST(JsonWriter, NestingStopsWhereTheReaderStops) {
  // Exactly kMaxJsonDepth levels must both write and parse. One level more is refused by the
  // writer with the same message the reader uses.
  auto at_limit = to_json_text(nested_arrays(kMaxJsonDepth));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  EXPECT_TRUE(parse_json(*at_limit).ok());
  auto past = to_json_text(nested_arrays(kMaxJsonDepth + 1));
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), "nesting deeper than 128 levels");
  // A value written further in has that many levels fewer to spend.
  std::string out;
  // The third argument is the depth already spent. With 2 spent, kMaxJsonDepth - 1 arrays reach
  // 129 levels and throw JsonWriteError, while kMaxJsonDepth - 2 arrays reach exactly 128.
  EXPECT_THROW(append_json(out, nested_arrays(kMaxJsonDepth - 1), 2), JsonWriteError);
  EXPECT_NO_THROW(append_json(out, nested_arrays(kMaxJsonDepth - 2), 2));
}

TEST(JsonReader, RefusesWithPosition) {
  struct Case {
    std::string text;
    std::string ending;
  };
  // Each error ends in " at line L column C", with a description before it, and columns start at
  // 1. So the trailing-comma case points at the closing brace (column 9), and "[1] 2" points at
  // the extra 2 (column 5). A three-byte lead before "{", a "//" comment, text after a complete
  // value and a number too large for a double are all refused.
  const Case cases[] = {
      {"{", " at line 1 column 2"},
      {"", " at line 1 column 1"},
      {"\xEF\xBB\xBF{}", " at line 1 column 1"},
      {"{\"a\": 1,}", " at line 1 column 9"},
      {"[1,\n  2,\n  x]", " at line 3 column 3"},
      {"// note\n{}", " at line 1 column 1"},
      {"{\"\xC3\xA9\": tru}", " at line 1 column 10"},
      {"\"a\xFFz\"", " at line 1 column 3"},
      {"\"\\ud800\"", " at line 1 column 8"},
      {"[1] 2", " at line 1 column 5"},
      {"1e400", " at line 1 column 5"},
      {"[\"\xE2\x82\"]", " at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    const std::string& e = r.error();
    ASSERT_GE(e.size(), c.ending.size()) << e;
    EXPECT_EQ(e.substr(e.size() - c.ending.size()), c.ending) << c.text << " -> " << e;
    EXPECT_GT(e.size(), c.ending.size()) << "a description precedes the position";
  }
}

TEST(JsonReader, NestingLimitIs128Levels) {
  // Builds levels openers, a 0, then levels closers. The object form opens a new level with each
  // "{\"k\":".
  auto nested = [](int levels, const std::string& open, const std::string& close) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    s += "0";
    for (int i = 0; i < levels; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(parse_json(nested(128, "[", "]")).ok());
  EXPECT_TRUE(parse_json(nested(128, "{\"k\":", "}")).ok());
  auto deep = parse_json(nested(129, "[", "]"));
  ASSERT_FALSE(deep.ok());
  // The failure is placed at column 129, the opening bracket that goes one level too deep.
  EXPECT_EQ(deep.error(), "nesting deeper than 128 levels at line 1 column 129");
  // Brackets inside strings do not count.
  std::string quoted = "[\"" + std::string(200, '[') + "\"]";
  EXPECT_TRUE(parse_json(quoted).ok());
  // A mixed document that goes one level too deep deep inside.
  auto mixed = parse_json("{\"s\": \"[[{\", \"a\": " + nested(128, "[", "]") + "}");
  ASSERT_FALSE(mixed.ok());
  EXPECT_NE(mixed.error().find("nesting deeper than 128 levels"), std::string::npos);
}

TEST(JsonReader, RepeatedKeyKeepsLastValue) {
  auto r = parse_json(R"({"a": 1, "b": {"x": [1]}, "a": {"c": 2}, "b": {"y": 3}})");
  ASSERT_TRUE(r.ok()) << r.error();
  // A repeated key replaces the earlier value whole: the two "b" objects are not merged, so "x" is
  // gone.
  EXPECT_EQ(*r, Json::parse(R"({"a": {"c": 2}, "b": {"y": 3}})"));
}

TEST(JsonReader, NumbersKeepTheirKind) {
  // 18446744073709551616 is one past the unsigned 64-bit maximum and reads as a float, whose
  // shortest written form is 18446744073709552000.0. The literals 7.0 and 7e0 are floats because
  // of their form, and both are written back as 7.0.
  auto r = parse_json("[7, -7, 18446744073709551615, 18446744073709551616, 7.0, 7e0]");
  ASSERT_TRUE(r.ok());
  const Json& a = *r;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_TRUE(a[1].is_number_integer());
  EXPECT_TRUE(a[2].is_number_unsigned());
  EXPECT_TRUE(a[3].is_number_float());  // beyond 64 bits
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_EQ(*to_json_text(a),
            "[\n  7,\n  -7,\n  18446744073709551615,\n  18446744073709552000.0,\n  7.0,\n  7.0\n]");
}

// ---- Recognising text already in written form

std::size_t scan_all(const std::string& text, int depth = 0) {
  // scan_canonical_json takes the text, a start offset and the starting depth, and returns the
  // offset just past a value in written form. A result equal to the length therefore means the
  // whole text is one value in written form.
  return scan_canonical_json(text, 0, depth);
}

Json scan_fixture() {
  // The fixture is parsed from hand-written text that mixes escapes, number forms and nesting, so
  // its written form exists only after it passes through the writer.
  return Json::parse(R"({
    "id": "n1", "html": "<p>caf\u00e9 \"q\" \\ \/ \u0001\t</p>", "z": [], "o": {},
    "nums": [0, -1, 18446744073709551615, -9223372036854775808, 0.5, -0.0, 3.0, 1e21,
             1.5e-7, 0.000001, 123.456, 0.30000000000000004, 100.0],
    "strokes": [{"points": [[1.5, 2.25, 0.5], [10.1, 20.2, 1]]}], "b": [true, false, null],
    "\u00e9": "x", "A": {"nested": {"deeper": [[]]}}
  })");
}

TEST(CanonicalScan, AcceptsWhatTheWriterWrites) {
  const Json values[] = {scan_fixture(),
                         Json::array(),
                         Json::object(),
                         Json(nullptr),
                         Json(1.25),
                         Json("\x7f\xF0\x9F\x98\x80"),
                         Json::array({Json::array({1})})};
  for (const Json& v : values) {
    // A value written by append_json from a given start depth must be recognised from that same
    // depth, across the whole text.
    for (int depth : {0, 2, 5}) {
      std::string out;
      append_json(out, v, depth);
      EXPECT_EQ(scan_all(out, depth), out.size()) << out;
    }
  }
  // The id of the outermost object is read, nested ones are not.
  std::optional<std::string> id;
  std::string text = *to_json_text(Json::parse(R"({"a": {"id": "inner"}, "id": "n\"1"})"));
  // The optional out-parameter receives the outermost object's "id" only when it is a string, with
  // its escape decoded. The nested "inner" id is ignored, and a numeric id leaves the optional
  // empty.
  EXPECT_EQ(scan_canonical_json(text, 0, 0, &id), text.size());
  EXPECT_EQ(id, "n\"1");
  id.reset();
  text = *to_json_text(Json::parse(R"({"a": {"id": "inner"}, "id": 7})"));
  EXPECT_EQ(scan_canonical_json(text, 0, 0, &id), text.size());
  EXPECT_FALSE(id.has_value());
}

TEST(CanonicalScan, RefusesValidJsonInAnyOtherForm) {
  // Each text is valid JSON but not in written form, or not JSON at all. The cases cover: extra or
  // missing digits, exponents that are upper case or not needed, bare -0, leading zeros, integers
  // beyond 64 bits, needless escapes, wrong spacing or indentation, unsorted or repeated keys, a
  // trailing comma, a raw tab, bad UTF-8 and misspelt literals.
  const std::string texts[] = {"1.50",
                               "1E2",
                               "1e2",
                               "1e+2",
                               "-0",
                               "0.1e1",
                               "01",
                               "1.",
                               "0.0000001",
                               "1e+020",
                               "18446744073709551616",
                               "-9223372036854775809",
                               "123456789012345678.0",
                               "100000000000000000000000.0",
                               "1.0e+21",
                               "\"\\/\"",
                               "\"\\u00e9\"",
                               "\"\\u000a\"",
                               "\"\\u001F\"",
                               "\"\\u0020\"",
                               "[1,2]",
                               "[\n 1\n]",
                               "[\n  1\n ]",
                               "{ }",
                               "[ ]",
                               "{\n  \"b\": 1,\n  \"a\": 2\n}",
                               "{\n  \"a\": 1,\n  \"a\": 2\n}",
                               "{\n  \"a\":1\n}",
                               "{\n  \"a\" : 1\n}",
                               "[\n  1,\n]",
                               "\"tab\there\"",
                               "\"\xC3\"",
                               "\"\xED\xA0\x80\"",
                               "nul",
                               "True",
                               "\"open"};
  for (const std::string& t : texts) EXPECT_NE(scan_all(t), t.size()) << t;
  // Trailing text is not part of the value.
  EXPECT_EQ(scan_all("1.5 "), 3u);
  // Beyond 128 levels is never taken as written form.
  // `levels` arrays in written form (built by hand: the writer refuses 129).
  auto nested = [](int levels) {
    // Starts from the innermost empty array and wraps it levels - 1 times. Contents at depth d are
    // indented by 2*(d+1) spaces and the closing bracket by 2*d, the writer's layout, as the
    // comparison below confirms.
    std::string text = "[]";
    for (int depth = levels - 2; depth >= 0; --depth) {
      text = "[\n" + std::string(static_cast<std::size_t>(depth + 1) * 2, ' ') + text + "\n" +
             std::string(static_cast<std::size_t>(depth) * 2, ' ') + "]";
    }
    return text;
  };
  EXPECT_EQ(nested(3), *to_json_text(Json::parse("[[[]]]")));
  EXPECT_EQ(scan_all(nested(128)), nested(128).size());
  // Even perfectly laid-out text is refused once it passes 128 levels, matching the reader's
  // limit.
  EXPECT_EQ(scan_all(nested(129)), std::string::npos);
}

// Whatever the recogniser accepts must be exactly what reading and writing
// again would give: one-byte changes of a written document either make it
// refuse, or leave text that is still in written form.
TEST(CanonicalScan, NoChangedTextSlipsThrough) {
  const std::string text = *to_json_text(scan_fixture());
  // The replacements cover structural characters, digits, number signs, escape letters, whitespace
  // and bytes that start or continue multibyte sequences. The empty string deletes the byte
  // instead.
  const std::string replacements[] = {
      "",  " ", "\n", "\"", "\\", "0", "1", "9",  ".", "e", "-",    "+",    ",",    ":",
      "[", "]", "{",  "}",  "a",  "u", "E", "\t", "/", "n", "\x7f", "\x80", "\xC3", "\xA9"};
  int accepted = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (const std::string& r : replacements) {
      std::string changed = text;
      changed.replace(i, 1, r);
      // Only changes that differ from the original and that the recogniser fully accepts are
      // checked further.
      if (changed == text || scan_all(changed) != changed.size()) continue;
      ++accepted;
      auto parsed = parse_json(changed);
      ASSERT_TRUE(parsed.ok()) << changed;
      auto rewritten = to_json_text(*parsed);
      ASSERT_TRUE(rewritten.ok());
      // An accepted text must survive a parse and a rewrite unchanged; otherwise the recogniser
      // would treat as written form a text the writer never produces.
      ASSERT_EQ(*rewritten, changed);
    }
  }
  // This guards against a recogniser that refuses everything, which would make the loop pass
  // without checking anything.
  EXPECT_GT(accepted, 0);  // e.g. a digit changed into another digit
}

}  // namespace
}  // namespace paperwick
