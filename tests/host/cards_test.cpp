#include "cards.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <charconv>
#include <chrono>
#include <functional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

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
      Json::object({{"size", 4}, {"points", Json::array()}}),  // no colour: the default
      stroke(Json::array({Json::array({1, 2, "x"})})),         // pressure not a number
      "not a stroke",
  });
  auto parsed = parse_json(ink_thumbnail(strokes));
  ASSERT_TRUE(parsed.ok());
  const Json& t = *parsed;
  EXPECT_DOUBLE_EQ(t["scale"].get<double>(), 200.0 / 1008.0);
  ASSERT_EQ(t["strokes"].size(), 3u);
  const Json& thin = t["strokes"][0]["points"];
  EXPECT_EQ(thin.front(), Json::array({0.0, 20, 0.5}));
  EXPECT_EQ(thin.back(), Json::array({1000, 20, 0.5}));
  EXPECT_GT(thin.size(), 100u);
  EXPECT_LT(thin.size(), 160u);
  EXPECT_EQ(t["strokes"][1],
            stroke(Json::array({Json::array({5, 5, 1}), Json::array({5, 5, 1})}), "#d93a2b", 8));
  EXPECT_EQ(t["strokes"][2], stroke(Json::array()));

  // Small ink is never enlarged; nothing drawable gives no thumbnail.
  parsed = parse_json(ink_thumbnail(Json::array({stroke(Json::array({Json::array({3, 4, 1})}))})));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["scale"], 1.0);
  EXPECT_EQ(ink_thumbnail(Json::array({"x", stroke(Json::array({Json::array({1})}))})), "");
  EXPECT_EQ(ink_thumbnail(Json::object()), "");
}

// A card draws the strokes its note window draws, in the same colour: the
// ink layer's tests read the same cases.
TEST(InkThumbnail, DrawsTheStrokesTheNoteWindowDraws) {
  auto fixture = parse_json(read_text(PAPERWICK_INK_STROKES));
  ASSERT_TRUE(fixture.ok());
  ASSERT_FALSE((*fixture)["cases"].empty());
  for (const Json& c : (*fixture)["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const Json strokes = Json::array({c["stroke"]});
    for (const std::string& thumbnail :
         {ink_thumbnail(strokes), ink_thumbnail_of_text(strokes.dump())}) {
      if (!c["drawn"].get<bool>()) {
        EXPECT_EQ(thumbnail, "");
        continue;
      }
      auto t = parse_json(thumbnail);
      ASSERT_TRUE(t.ok()) << thumbnail;
      ASSERT_EQ((*t)["strokes"].size(), 1u);
      EXPECT_EQ((*t)["strokes"][0]["color"], c["color"]);
    }
  }
}

// The thumbnail made from a note's text is the one made from its value,
// whatever the strokes hold.
TEST(InkThumbnail, FromTheTextAsFromTheValue) {
  const std::vector<std::string> texts = {
      R"([{"color":"#1d2433","points":[[10,10,0.5],[60,30,0.25]],"size":4}])",
      // Integers, exponents, big and tiny numbers, a negative zero.
      R"([{"color":"#000","points":[[1e2,-0.0,1],[12345678901234567890,3.000000000000001,2E-7]],"size":1.5e0}])",
      R"([{"color":"#000","points":[[100000000000000000000000,1,1],[0.1,0.2,0.3]],"size":3}])",
      // Escapes in the colour; members in any order; points with more than three numbers.
      R"([{"size":2,"points":[[1,2,3,"x",{"a":[1]}]],"color":"\u00e9\"\\\n"}])",
      // Strokes that are not drawn, beside one that is.
      R"([{"color":"#111","size":2,"points":[[1,2]]},{"color":1,"size":2,"points":[[1,2,3]]},
          {"color":"#222","size":true,"points":[[1,2,3]]},{"color":"#333","size":2,"points":{}},
          {"color":"#444","size":2,"points":[[1,2,null]]},{"color":"#555","size":2},
          {"color":"#666","size":2,"points":[[1,2,3],"p"]},7,[],"s",null,
          {"color":"#777","size":2,"points":[[5,6,7]]}])",
      // A repeated key keeps its last value.
      R"([{"color":"#888","color":"#999","size":1,"size":2,"points":[[1,2]],"points":[[3,4,5]]}])",
      R"([{"color":"#888","size":2,"points":[[3,4,5]],"points":[1]}])",
      R"([])",
      R"({"color":"#000"})",
      R"(12)",
      // Not JSON at all: no thumbnail.
      R"([{"color":"#000","size":2,"points":[[1,2,3]]}],)",
      R"([{"color":"#000","size":2,"points":[[1,2,3)",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto value = parse_json(text);
    EXPECT_EQ(ink_thumbnail_of_text(text), value ? ink_thumbnail(*value) : std::string());
  }
  EXPECT_NE(ink_thumbnail_of_text(texts[0]), "");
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
    CardList settling;
    settling.list(store);
    settling.list(store);
    EXPECT_FALSE(settling.reused_last());
    EXPECT_EQ(settling.reads(), 2u);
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

// The list follows the store's rewrites for the life of this.
class Following {
 public:
  Following(Store& store, CardList& list) : store_(store) { store_.follow(&list); }
  ~Following() { store_.follow(nullptr); }
  Following(const Following&) = delete;
  Following& operator=(const Following&) = delete;

 private:
  Store& store_;
};

// The list as a listing that keeps nothing makes it from the file now.
std::string fresh_listing(Store& store) {
  CardList fresh(std::nullopt, std::chrono::milliseconds(0));
  auto text = fresh.list(store);
  EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error());
  return text.ok() ? *text : std::string();
}

Json ink_line(int y) {
  return Json::array({stroke(Json::array({Json::array({0, y, 0.5}), Json::array({90, y, 0.5})}))});
}

// The program's own rewrites keep the list up to date: after each, the list
// is answered without reading the notes (even within the settling time, the
// file being the program's own), exactly as a fresh listing of the file
// would make it, and so is the next run's.
TEST_F(Cards, OwnRewritesKeepTheListWithoutReadingTheNotes) {
  const fs::path cache = home.root() / "cache" / "thumbnails";
  // Written by hand at first: the first save puts it in written form.
  write_text(home.file("notes.json"),
             Json::object({{"notes", Json::array({inked("a", "A", ink_line(1)), 7,
                                                  Json::object({{"id", "b"}, {"html", "B"}})})},
                           {"version", 1}})
                 .dump());
  RecordingWindows windows;
  const std::vector<std::pair<std::string, std::function<Status()>>> steps = {
      {"first save", [&] { return store.upsert_note(inked("c", "C", ink_line(3)), "p", sink); }},
      {"text edited", [&] { return store.upsert_note(inked("a", "A2", ink_line(1)), "p", sink); }},
      {"ink edited", [&] { return store.upsert_note(inked("a", "A2", ink_line(5)), "p", sink); }},
      {"batch of new and changed",
       [&] {
         return store.upsert_notes(
             Json::array({inked("d", "D", ink_line(7)), Json::object({{"id", "b"}, {"html", "B2"}}),
                          inked("d", "D2", ink_line(8))}),
             "p", sink);
       }},
      {"deleted", [&] { return store.delete_note("c", sink, windows); }},
      {"deleted the last but one", [&] { return store.delete_note("a", sink, windows); }},
  };
  std::string last;
  {
    CardList run(cache);
    Following following(store, run);
    ASSERT_TRUE(run.list(store).ok());
    for (const auto& [what, step] : steps) {
      SCOPED_TRACE(what);
      const std::size_t reads = run.reads();
      Status done = step();
      ASSERT_TRUE(done.ok()) << done.error();
      auto listed = run.list(store);
      ASSERT_TRUE(listed.ok());
      EXPECT_TRUE(run.reused_last());
      EXPECT_EQ(run.reads(), reads);
      last = fresh_listing(store);
      EXPECT_EQ(*listed, last);
    }
  }
  CardList next_run(cache);
  EXPECT_EQ(*next_run.list(store), last);
  EXPECT_TRUE(next_run.reused_last());
  EXPECT_EQ(next_run.reads(), 0u);
}

// What the program did not write itself is read: a change by another program
// right after the program's own write, a rewrite the program made while the
// list was not following (a run that ended before it wrote its list), and a
// list file cut short or damaged.
TEST_F(Cards, ChangesFromElsewhereAndDamagedListFilesAreRead) {
  const fs::path cache = home.root() / "cache" / "thumbnails";
  const fs::path kept = cache.parent_path() / "cards-v1";
  const fs::path notes = home.file("notes.json");
  save_all(Json::array({inked("a", "<p>aaa</p>", ink_line(1)), Json::object({{"id", "b"}})}));
  auto kept_by_a_run = [&] {
    CardList run(cache);
    Following following(store, run);
    EXPECT_TRUE(store.upsert_note(Json::object({{"id", "b"}, {"html", "bbb"}}), "p", sink).ok());
  };
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"edited by another program",
       [&] {
         std::string text = read_text(notes);
         text.replace(text.find("aaa"), 3, "xyz");
         std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past a clock tick
         write_text(notes, text);
       }},
      {"saved while not followed",
       [&] {
         save_all(Json::array({Json::object({{"id", "b"}, {"html", "unfollowed"}})}));
       }},
      {"list file cut short", [&] { write_text(kept, read_text(kept).substr(0, 60)); }},
      {"list file without its list",
       [&] {
         std::string text = read_text(kept);
         write_text(kept, text.substr(0, text.find('\n') + 1));
       }},
      {"list file empty", [&] { write_text(kept, ""); }},
      {"list file damaged", [&] {
         std::string text = read_text(kept);
         text[text.size() / 2] = text[text.size() / 2] == 'x' ? 'y' : 'x';
         write_text(kept, text);
       }}};
  for (const auto& [what, change] : cases) {
    SCOPED_TRACE(what);
    kept_by_a_run();
    ASSERT_TRUE(fs::exists(kept));
    change();
    CardList next_run(cache);
    EXPECT_EQ(*next_run.list(store), fresh_listing(store));
    EXPECT_FALSE(next_run.reused_last());
    EXPECT_EQ(next_run.reads(), 1u);
  }

  // Within the run too: a change from elsewhere straight after the
  // program's own write is seen.
  CardList run(cache);
  Following following(store, run);
  save_all(Json::array({Json::object({{"id", "b"}, {"html", "mine"}})}));
  std::string text = read_text(notes);
  text.replace(text.find("mine"), 4, "them");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  write_text(notes, text);
  auto listed = run.list(store);
  ASSERT_TRUE(listed.ok());
  EXPECT_NE(listed->find("them"), std::string::npos);
  EXPECT_EQ(run.reads(), 1u);
}

// Read ahead, as the program does at start: a list read from a file that
// changed just before is answered once, never kept; saves that come while
// the reading runs are in the list the next question gets.
TEST_F(Cards, ReadAheadAnswersOnceAndKeepsTheOrderOfWrites) {
  Json notes = Json::array();
  for (int i = 0; i < 2000; ++i)
    notes.push_back(inked("n" + std::to_string(i), "<p>note</p>", ink_line(i % 60)));
  save_all(notes);
  {
    CardList ahead;  // the file changed just now: not to be kept
    ahead.prepare(store);
    EXPECT_EQ(ahead.reads(), 1u);
    EXPECT_EQ(*ahead.list(store), fresh_listing(store));
    EXPECT_EQ(ahead.reads(), 1u);
    ahead.list(store);
    EXPECT_EQ(ahead.reads(), 2u);
  }
  // The question comes while the reading runs (a few milliseconds for this
  // store), after a save or straight
  // away; either way the notes are read once.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const bool save = round % 2 == 0;
    const std::string saved = "saved during the reading " + std::to_string(round);
    CardList cards_list;
    Following following(store, cards_list);
    {
      CardListReadAhead reading(cards_list, store);
      if (save) {
        ASSERT_TRUE(
            store.upsert_note(inked("n5", "<p>" + saved + "</p>", ink_line(3)), "p", sink).ok());
      }
      auto listed = cards_list.list(store);
      ASSERT_TRUE(listed.ok());
      EXPECT_EQ(listed->find(saved) != std::string::npos, save);
      EXPECT_EQ(*listed, fresh_listing(store));
      EXPECT_LE(cards_list.reads(), 1u);
    }
  }
}

std::string gunzip(const std::string& packed) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  char buffer[1 << 16];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  int result = Z_OK;
  while (result == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    result = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  EXPECT_EQ(result, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// A large list kept goes to the page compressed ahead, and that compressed
// text is always the list's own, after a save too; a small one goes plain.
TEST_F(Cards, TheKeptListIsCompressedAheadForThePage) {
  Following following(store, list);
  save_all(Json::array({Json::object({{"id", "a"}, {"html", "small"}})}));
  auto small = list.list_packed(store);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->gzipped, nullptr);

  Json notes = Json::array();
  for (int i = 0; i < 400; ++i)
    notes.push_back(inked("n" + std::to_string(i), "<p>a note of some length</p>", ink_line(i)));
  save_all(notes);
  for (const std::string html : {"first", "second"}) {
    SCOPED_TRACE(html);
    save_all(Json::array({Json::object({{"id", "a"}, {"html", html}})}));
    auto packed = list.list_packed(store);
    ASSERT_TRUE(packed.ok());
    ASSERT_NE(packed->gzipped, nullptr);
    EXPECT_EQ(gunzip(*packed->gzipped), packed->text);
    EXPECT_EQ(packed->text, fresh_listing(store));
    EXPECT_EQ(list.reads(), 0u);
  }
}

// A rewrite that fails leaves the list as the file still is.
TEST_F(Cards, AFailedRewriteLeavesTheList) {
  save_all(Json::array({Json::object({{"id", "a"}, {"html", "kept"}})}));
  Store failing([](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::permission_denied);
  });
  CardList run;
  Following following(failing, run);
  ASSERT_TRUE(run.list(failing).ok());
  EXPECT_FALSE(failing.upsert_note(Json::object({{"id", "a"}, {"html", "lost"}}), "p", sink).ok());
  auto listed = run.list(failing);
  ASSERT_TRUE(listed.ok());
  EXPECT_NE(listed->find("kept"), std::string::npos);
  EXPECT_EQ(*listed, fresh_listing(store));
}

// The list without thumbnails, the cards picked by id and the thumbnails
// picked by id, as the whole list answered at the same moment has them:
// the bare list is that list with each "ink" taken out ("inked": true where
// it was a thumbnail), picked cards are those the whole list parsed and
// filtered by note id gives, and a thumbnail is the "ink" of the first card
// with that id.
void expect_picks_agree_with_the_list(CardList& run, Store& store, const Json& ids) {
  auto text = [](Expected<std::string> got) {
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error());
    return got.ok() ? Json::parse(*got) : Json();
  };
  const Json full = text(run.list(store));
  const std::size_t reads = run.reads();
  const std::vector<std::string> asked = ids.get<std::vector<std::string>>();
  const std::unordered_set<std::string> wanted(asked.begin(), asked.end());

  Json bare = Json::array();
  Json thumbnails = Json::object();
  for (const Json& card : full) {
    Json light = Json::object({{"note", card["note"]}});
    const bool inked = card["ink"].is_string() && !card["ink"].get<std::string>().empty();
    if (inked) light["inked"] = true;
    bare.push_back(light);
    const std::string* id = note_id(card["note"]);
    if (id != nullptr && wanted.contains(*id) && !thumbnails.contains(*id)) {
      thumbnails[*id] = inked ? card["ink"] : Json();
    }
  }
  for (auto it = thumbnails.begin(); it != thumbnails.end();) {
    it = it->is_null() ? thumbnails.erase(it) : std::next(it);
  }
  EXPECT_EQ(text(run.list(store, false)), bare);
  auto packed = run.list_packed(store, false);
  ASSERT_TRUE(packed.ok());
  EXPECT_EQ(Json::parse(packed->text), bare);
  if (packed->gzipped) {
    EXPECT_EQ(gunzip(*packed->gzipped), packed->text);
  }

  const Json picked_thumbnails = text(run.thumbnails_of(store, asked));
  EXPECT_EQ(picked_thumbnails, thumbnails);
  EXPECT_EQ(picked_thumbnails.size(), thumbnails.size());  // no member twice

  // As get_cards picked them before: the whole list parsed, filtered by id.
  Json with = Json::array();
  Json without = Json::array();
  for (std::size_t i = 0; i < full.size(); ++i) {
    const std::string* id = note_id(full[i]["note"]);
    if (id == nullptr || !wanted.contains(*id)) continue;
    with.push_back(full[i]);
    without.push_back(bare[i]);
  }
  EXPECT_EQ(text(run.cards_of(store, wanted, true)), with);
  EXPECT_EQ(text(run.cards_of(store, wanted, false)), without);
  EXPECT_EQ(run.reads(), reads) << "picked from the list kept";
}

// The picks hold for every kind of stored element, in a file in written
// form and one written by hand, and after every kind of change: the
// program's saves and deletes, a change by another program, and a next run
// starting from the list it kept on disk.
TEST_F(Cards, PicksAndTheBareListFollowTheWholeList) {
  const fs::path cache = home.root() / "cache" / "thumbnails";
  const Json elements = Json::array({
      inked("a", "<p>first</p>", ink_line(1)),
      Json::object({{"id", "b"}, {"html", "no ink"}}),
      Json::object({{"id", "c"}, {"strokes", Json::array()}}),  // strokes that draw nothing
      Json::object({{"id", "d"}, {"strokes", ink_line(2)}, {"ink", "x,\"ink\":null"}}),
      inked("a", "<p>the same id again</p>", ink_line(3)),
      inked("e", "same ink as a", ink_line(1)),
      Json::object({{"html", "no id"}, {"strokes", ink_line(4)}}),
      Json::object({{"id", 5}, {"strokes", ink_line(5)}}),
      Json::object({{"id", "f\"\\\u00e9"}, {"strokes", ink_line(6)}}),
      7,
      "text",
      Json::array({"g"}),
      nullptr,
  });
  const Json ids = Json::array({"a", "b", "c", "d", "e", "f\"\\\u00e9", "gone", "a", "5", "g"});
  RecordingWindows windows;
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"by hand",
       [&] {
         write_text(home.file("notes.json"),
                    Json::object({{"notes", elements}, {"version", 1}}).dump());
       }},
      {"written form", [&] { save_all(Json::array({inked("h", "new", ink_line(9))})); }},
      {"ink edited", [&] { save_all(Json::array({inked("e", "e", ink_line(20))})); }},
      {"ink taken out",
       [&] {
         save_all(Json::array({Json::object({{"id", "h"}})}));
       }},
      {"deleted",
       [&] {
         ASSERT_TRUE(store.delete_note("a", sink, windows).ok());
         ASSERT_TRUE(store.delete_note("gone", sink, windows).ok());
       }},
      {"edited by another program",
       [&] {
         std::string text = read_text(home.file("notes.json"));
         ASSERT_NE(text.find("no ink"), std::string::npos);
         text.replace(text.find("no ink"), 6, "NO INK");
         std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past a clock tick
         write_text(home.file("notes.json"), text);
       }},
  };
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    {
      CardList run(cache, std::chrono::milliseconds(0));
      Following following(store, run);
      step();
      expect_picks_agree_with_the_list(run, store, ids);
      // Straight after a save of the program's own, without reading.
      ASSERT_TRUE(store.upsert_note(inked("i", "saved", ink_line(10)), "p", sink).ok());
      expect_picks_agree_with_the_list(run, store, ids);
    }
    CardList next_run(cache, std::chrono::milliseconds(0));
    expect_picks_agree_with_the_list(next_run, store, ids);
    EXPECT_TRUE(next_run.reused_last());
    EXPECT_EQ(next_run.reads(), 0u);
  }
}

// The list kept on disk is used only when each card in it is one this list
// makes; a list that gives its hash but holds anything else is read anew.
TEST_F(Cards, AKeptListOfOtherCardsIsReadAgain) {
  const fs::path cache = home.root() / "cache" / "thumbnails";
  const fs::path kept = cache.parent_path() / "cards-v1";
  save_all(Json::array({inked("a", "A", ink_line(1))}));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  { CardList(cache, std::chrono::milliseconds(0)).list(store); }
  const std::string written = read_text(kept);
  // "paperwick cards 1 <hash> <identity>\n<list>"
  const std::size_t hash_at = std::string_view("paperwick cards 1 ").size();
  const std::size_t identity_at = written.find(' ', hash_at) + 1;
  const std::string identity = written.substr(identity_at, written.find('\n') + 1 - identity_at);
  for (const std::string list :
       {R"([{"note":{"id":"a"}}])", R"([{"note":{"id":"a"},"ink":7}])",
        R"([{"note":{"id":"a"},"ink":"{}})", R"([{"note":{"id":"a","ink":null}])",
        R"([{"note":{"id":},"ink":null}])", R"([{"ink":null,"note":{"id":"a"}}])",
        R"([{"note":{"id":"a"},"ink":null},])"}) {
    SCOPED_TRACE(list);
    char hash[32];
    auto [end, error] =
        std::to_chars(hash, hash + sizeof hash, std::hash<std::string_view>{}(list), 16);
    ASSERT_EQ(error, std::errc());
    write_text(kept, "paperwick cards 1 " + std::string(hash, end) + " " + identity + list);
    CardList next_run(cache, std::chrono::milliseconds(0));
    expect_picks_agree_with_the_list(next_run, store, Json::array({"a"}));
    EXPECT_EQ(next_run.reads(), 1u);  // not the list on disk
  }
}

}  // namespace
}  // namespace paperwick
