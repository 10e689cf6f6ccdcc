#include "cards.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "json_io.h"
#include "store.h"
#include "test_support.h"

namespace paperwick {
namespace {

using namespace paperwick::testing;

Json stroke(Json points, const std::string& color = "#1d2433", double size = 4) {
  return Json::object({{"color", color}, {"size", size}, {"points", std::move(points)}});
}

Json inked(const std::string& id, const std::string& html, Json strokes) {
  return Json::object({{"id", id},
                       {"html", html},
                       {"tags", Json::array({"t"})},
                       {"pinned", true},
                       {"strokes", std::move(strokes)}});
}

class Cards : public ::testing::Test {
 protected:
  Json cards() {
    auto text = list.list(store);
    EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error());
    auto parsed = parse_json(text.ok() ? *text : "null");
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? *parsed : Json();
  }
  void save_all(const Json& notes) {
    auto done = store.upsert_notes(notes, std::nullopt, sink);
    ASSERT_TRUE(done.ok()) << done.error();
  }

  TempDataHome home;
  Store store;
  RecordingSink sink;
  CardList list;
};

// Every element comes back, in order, as it is stored less its strokes,
// whether the file is in the program's written form or was written by hand.
TEST_F(Cards, NoteIsTheStoredElementWithoutItsStrokes) {
  const Json line = Json::array({Json::array({10, 10, 0.5}), Json::array({60, 30, 0.5})});
  const Json notes = Json::array({
      inked("a", "<p>first</p>", Json::array({stroke(line)})),
      Json::object({{"id", "b"}, {"html", "plain"}}),
      Json::object({{"id", "c"}, {"strokes", Json::array({stroke(line)})}}),  // last member
      Json::object({{"strokes", Json::array()}}),                             // only member
      7,
  });
  for (bool written : {true, false}) {
    SCOPED_TRACE(written ? "written form" : "by hand");
    write_text(home.file("notes.json"), Json::object({{"notes", notes}, {"version", 1}}).dump());
    // A save rewrites the file in written form, keeping every element.
    if (written) {
      save_all(Json::array({notes[0]}));
      ASSERT_NE(read_text(home.file("notes.json")).find("\n      \"strokes\": ["),
                std::string::npos);
    }
    Json got = cards();
    ASSERT_EQ(got.size(), notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
      Json want = notes[i];
      if (want.is_object()) want.erase("strokes");
      EXPECT_EQ(got[i]["note"], want) << i;
    }
    EXPECT_TRUE(got[0]["ink"].is_string());
    EXPECT_TRUE(got[1]["ink"].is_null());
    EXPECT_TRUE(got[2]["ink"].is_string());
    EXPECT_TRUE(got[3]["ink"].is_null());
    EXPECT_TRUE(got[4]["ink"].is_null());
  }
}

TEST_F(Cards, UnreadableStoreFailsAsTheListingDoes) {
  write_text(home.file("notes.json"), "{");
  auto text = list.list(store);
  ASSERT_FALSE(text.ok());
  auto notes = store.list_notes();
  ASSERT_FALSE(notes.ok());
  EXPECT_EQ(text.error(), notes.error());
  EXPECT_EQ(read_text(home.file("notes.json")), "{");
}

TEST(InkThumbnail, DrawsWhatTheInkLayerDrawsThinnedToTheThumbnail) {
  // A long stroke of points 0.1 apart, far wider than the thumbnail: scale
  // 200 / (1000 + 8), so points closer than about 7.5 units fall away.
  Json dense = Json::array();
  for (int i = 0; i <= 10000; ++i) dense.push_back(Json::array({i / 10.0, 20, 0.5}));
  const Json strokes = Json::array({
      stroke(dense),
      stroke(Json::array({Json::array({5, 5, 1}), Json::array({5, 5, 1})}), "#d93a2b", 8),  // a tap
      stroke(Json::array({Json::array({1, 2})})),              // a point short of a number
      Json::object({{"size", 4}, {"points", Json::array()}}),  // no colour
      stroke(Json::array({Json::array({1, 2, "x"})})),         // pressure not a number
      "not a stroke",
  });
  auto parsed = parse_json(ink_thumbnail(strokes));
  ASSERT_TRUE(parsed.ok());
  const Json& t = *parsed;
  EXPECT_DOUBLE_EQ(t["scale"].get<double>(), 200.0 / 1008.0);
  ASSERT_EQ(t["strokes"].size(), 2u);
  const Json& thin = t["strokes"][0]["points"];
  EXPECT_EQ(thin.front(), Json::array({0.0, 20, 0.5}));
  EXPECT_EQ(thin.back(), Json::array({1000, 20, 0.5}));
  EXPECT_GT(thin.size(), 100u);
  EXPECT_LT(thin.size(), 160u);
  EXPECT_EQ(t["strokes"][1],
            stroke(Json::array({Json::array({5, 5, 1}), Json::array({5, 5, 1})}), "#d93a2b", 8));

  // Small ink is never enlarged; nothing drawable gives no thumbnail.
  parsed = parse_json(ink_thumbnail(Json::array({stroke(Json::array({Json::array({3, 4, 1})}))})));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["scale"], 1.0);
  EXPECT_EQ(ink_thumbnail(Json::array({"x", stroke(Json::array({Json::array({1})}))})), "");
  EXPECT_EQ(ink_thumbnail(Json::object()), "");
}

// Thumbnails are made once per ink: a listing makes only those of notes whose
// strokes changed, and keeps only those of the notes listed.
TEST_F(Cards, ThumbnailsAreRemadeOnlyWhenTheInkChanges) {
  auto line = [](int y) {
    return Json::array(
        {stroke(Json::array({Json::array({0, y, 0.5}), Json::array({90, y, 0.5})}))});
  };
  save_all(
      Json::array({inked("a", "A", line(1)), inked("b", "B", line(2)), inked("c", "C", line(3))}));
  cards();
  EXPECT_EQ(list.made_last(), 3u);
  cards();
  EXPECT_EQ(list.made_last(), 0u);

  // New text, same ink: nothing to make. New ink: its thumbnail only.
  save_all(Json::array({inked("a", "A, edited", line(1)), inked("b", "B", line(9))}));
  Json got = cards();
  EXPECT_EQ(list.made_last(), 1u);
  EXPECT_EQ(got[0]["note"]["html"], "A, edited");
  EXPECT_NE(got[1]["ink"].get<std::string>().find("[90,9,0.5]"), std::string::npos);

  RecordingWindows windows;
  auto deleted = store.delete_note("c", sink, windows);
  ASSERT_TRUE(deleted.ok());
  cards();
  EXPECT_EQ(list.made_last(), 0u);
  EXPECT_EQ(list.kept(), 2u);
}

// Kept on disk, thumbnails outlive the program: the next run makes none, and a
// cache file that cannot be read is only a cache made again.
TEST_F(Cards, ThumbnailsKeptOnDiskForTheNextRun) {
  const fs::path cache = home.root() / "cache" / "thumbnails";
  Json notes = Json::array();
  for (int i = 0; i < 70; ++i) {
    Json points = Json::array({Json::array({0, i, 0.5}), Json::array({50, i, 0.5})});
    notes.push_back(inked("n" + std::to_string(i), "", Json::array({stroke(points)})));
  }
  save_all(notes);
  std::string first;
  {
    CardList run(cache);
    first = *run.list(store);
    EXPECT_EQ(run.made_last(), 70u);
  }
  {
    CardList next_run(cache);
    EXPECT_EQ(*next_run.list(store), first);
    EXPECT_EQ(next_run.made_last(), 0u);
  }
  for (const char* garbage : {"", "paperwick thumbnails 1\nzz\tx\n", "other\n"}) {
    write_text(cache, garbage);
    CardList after(cache);
    EXPECT_EQ(*after.list(store), first);
    EXPECT_EQ(after.made_last(), 70u);
  }
}

// The whole list is kept, and answered again without reading the notes while
// the note file is unchanged, in this run and the next. Any change is seen,
// even one that keeps the file's size, inode and modification time.
TEST_F(Cards, ListKeptWhileTheNoteFileStaysTheSame) {
  using std::chrono::milliseconds;
  const fs::path cache = home.root() / "cache" / "thumbnails";
  const Json line = Json::array({Json::array({0, 0, 0.5}), Json::array({50, 9, 0.5})});
  save_all(Json::array({inked("a", "<p>aaa</p>", Json::array({stroke(line)})),
                        Json::object({{"id", "b"}, {"html", "bbb"}})}));
  std::string first;
  {
    CardList run(cache, milliseconds(0));
    first = *run.list(store);
    EXPECT_FALSE(run.reused_last());
    EXPECT_EQ(*run.list(store), first);
    EXPECT_TRUE(run.reused_last());
  }
  {
    CardList next_run(cache, milliseconds(0));
    EXPECT_EQ(*next_run.list(store), first);
    EXPECT_TRUE(next_run.reused_last());
  }

  // Rewritten in place, as long as before, its modification time set back.
  const fs::path notes = home.file("notes.json");
  const auto modified = fs::last_write_time(notes);
  std::string text = read_text(notes);
  ASSERT_NE(text.find("aaa"), std::string::npos);
  text.replace(text.find("aaa"), 3, "xyz");
  std::this_thread::sleep_for(milliseconds(30));  // past a tick of the file system's clock
  write_text(notes, text);
  fs::last_write_time(notes, modified);
  {
    CardList next_run(cache, milliseconds(0));
    std::string changed = *next_run.list(store);
    EXPECT_FALSE(next_run.reused_last());
    EXPECT_NE(changed.find("xyz"), std::string::npos);
  }

  // A file changed within the settling time is read every time.
  {
    CardList settling(cache);
    settling.list(store);
    settling.list(store);
    EXPECT_FALSE(settling.reused_last());
  }

  // A kept list that does not match its hash is not used.
  std::this_thread::sleep_for(milliseconds(30));
  save_all(Json::array({Json::object({{"id", "c"}})}));
  const fs::path kept = cache.parent_path() / "cards-v1";
  {
    CardList run(cache, milliseconds(0));
    run.list(store);
  }
  std::string written = read_text(kept);
  ASSERT_NE(written.find("\"c\""), std::string::npos);
  written.replace(written.find("\"c\""), 3, "\"d\"");
  write_text(kept, written);
  {
    CardList next_run(cache, milliseconds(0));
    std::string listed = *next_run.list(store);
    EXPECT_FALSE(next_run.reused_last());
    EXPECT_NE(listed.find("\"c\""), std::string::npos);
  }
}

}  // namespace
}  // namespace paperwick
