/*
 * Tests for the Store's layout map, kept as one JSON object in layout.json inside the folder
 * TempDataHome provides. get_layout reads the map, and set_layout_entry replaces one id's entry
 * whole and rewrites the file in written form with ids in sorted order. A file that cannot be used
 * reads as an empty map and is replaced on the next write. Writes go through a temporary sibling
 * and a rename function the Store can be given, so a failed rename leaves the previous file
 * intact.
 */
#include <gtest/gtest.h>

#include "store.h"
#include "test_support.h"

namespace paperwick {
namespace {

using namespace paperwick::testing;

class LayoutStore : public ::testing::Test {
 protected:
  Json layout() {
    auto l = store.get_layout();
    EXPECT_TRUE(l.ok());
    // On failure, the failure is recorded and a default Json is returned, so the test goes on and
    // fails at its own comparison.
    return l.ok() ? *l : Json();
  }
  TempDataHome home;
  // Members are constructed in declaration order, so home exists before store.
  Store store;
};

TEST_F(LayoutStore, EmptyAnswersEmptyObjectAndCreatesFolder) {
  EXPECT_EQ(layout(), Json::object());
  EXPECT_TRUE(fs::is_directory(home.folder()));
  // Reading alone creates the data folder but not the file.
  EXPECT_FALSE(fs::exists(home.file("layout.json")));
}

TEST_F(LayoutStore, EntriesAreStoredAsSentAndReplacedWhole) {
  const Json first = Json::parse(R"({"x": 10, "y": 20, "w": 300, "h": 200, "open": true})");
  ASSERT_TRUE(store.set_layout_entry("a", first).ok());
  EXPECT_EQ(layout(), Json::object({{"a", first}}));
  EXPECT_EQ(read_text(home.file("layout.json")),
            "{\n  \"a\": {\n    \"h\": 200,\n    \"open\": true,\n    \"w\": 300,\n"
            "    \"x\": 10,\n    \"y\": 20\n  }\n}");

  const Json second = Json::parse(R"({"x": 5, "y": 5, "w": 1, "h": 1, "open": false})");
  ASSERT_TRUE(store.set_layout_entry("a", second).ok());
  ASSERT_TRUE(store.set_layout_entry("b", Json::object({{"x", -3}})).ok());
  EXPECT_EQ(layout(), Json::object({{"a", second}, {"b", Json::object({{"x", -3}})}}));

  // Entries are not judged: anything is stored, null included.
  ASSERT_TRUE(store.set_layout_entry("a", nullptr).ok());
  ASSERT_TRUE(store.set_layout_entry("weird", Json::array({"x", 1.5})).ok());
  Json l = layout();
  EXPECT_TRUE(l.contains("a"));
  EXPECT_TRUE(l["a"].is_null());
  EXPECT_EQ(l["weird"], Json::array({"x", 1.5}));
}

TEST_F(LayoutStore, IdsAppearInAscendingOrder) {
  for (const char* id : {"c", "a", "b"}) ASSERT_TRUE(store.set_layout_entry(id, 1).ok());
  EXPECT_EQ(read_text(home.file("layout.json")), "{\n  \"a\": 1,\n  \"b\": 1,\n  \"c\": 1\n}");
}

TEST_F(LayoutStore, UnusableFileReadsEmptyAndIsReplaced) {
  // Each text is one the Store cannot use: not an object, not JSON, empty, null, or prefixed with
  // bytes the reader refuses. Each reads as {}, and the next write replaces the file with only the
  // new entry.
  for (const std::string& text : {std::string("[1, 2]"), std::string("{"), std::string(""),
                                  std::string("null"), std::string("\xEF\xBB\xBF{\"a\": 1}")}) {
    write_text(home.file("layout.json"), text);
    EXPECT_EQ(layout(), Json::object()) << text;
    ASSERT_TRUE(store.set_layout_entry("n", 1).ok());
    EXPECT_EQ(layout(), Json::object({{"n", 1}})) << text;
  }
  // A folder in the file's place reads as empty too; writing over it fails.
  fs::remove(home.file("layout.json"));
  fs::create_directory(home.file("layout.json"));
  EXPECT_EQ(layout(), Json::object());
  EXPECT_FALSE(store.set_layout_entry("n", 1).ok());
}

TEST_F(LayoutStore, FailedRenameKeepsOldContentAndTheTemporarySibling) {
  bool fail = false;
  // The injected rename reports a full disk without renaming while fail is set, so the new text is
  // left in layout.json.tmp.
  Store flaky([&](const fs::path& from, const fs::path& to) -> std::error_code {
    if (fail) return std::make_error_code(std::errc::no_space_on_device);
    return system_rename(from, to);
  });
  ASSERT_TRUE(flaky.set_layout_entry("a", 1).ok());
  const std::string old_text = read_text(home.file("layout.json"));

  fail = true;
  auto failed = flaky.set_layout_entry("b", 2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "No space left on device");
  EXPECT_EQ(read_text(home.file("layout.json")), old_text);
  EXPECT_EQ(read_text(home.file("layout.json.tmp")), "{\n  \"a\": 1,\n  \"b\": 2\n}");
  // After the failed rename, get_layout still answers the old map, read from layout.json.
  EXPECT_EQ(*flaky.get_layout(), Json::object({{"a", 1}}));

  fail = false;
  ASSERT_TRUE(flaky.set_layout_entry("c", 3).ok());
  EXPECT_FALSE(fs::exists(home.file("layout.json.tmp")));
  // The next successful save renames over the leftover temporary file, so none remains. It starts
  // from layout.json, so the failed entry "b" is absent.
  EXPECT_EQ(read_text(home.file("layout.json")), "{\n  \"a\": 1,\n  \"c\": 3\n}");
}

}  // namespace
}  // namespace paperwick
