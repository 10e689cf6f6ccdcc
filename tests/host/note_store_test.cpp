/*
 * Tests for the Store's notes file, a {"notes": [...], "version": 1} document in the data folder.
 * The file is read by list_notes, list_notes_text and get_note_text, and changed by upsert_note,
 * upsert_notes and delete_note. Each change rewrites the whole file in written form through a
 * temporary sibling, then reports to the sink a "notes-changed" event carrying the source token
 * and an id notice. delete_note also drops the note's layout entry and destroys its window. A
 * corrupt file is never overwritten, a misshapen one is copied aside before it is replaced, and an
 * exception under the lock leaves the Store broken.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "json_io.h"
#include "store.h"
#include "test_support.h"

namespace paperwick {
namespace {

using namespace paperwick::testing;

Json note(const std::string& id, const std::string& html = "") {
  // A minimal note: a string id and an html member, which is empty by default.
  return Json::object({{"id", id}, {"html", html}});
}

std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> ids;
  for (const Json& n : list)
    ids.push_back(n.is_object() && n.contains("id") ? n["id"].dump() : n.dump());
  return ids;
}

class NoteStore : public ::testing::Test {
 protected:
  Json listed() {
    auto list = store.list_notes();
    EXPECT_TRUE(list.ok()) << (list.ok() ? "" : list.error());
    // On failure, the failure is recorded and a default Json is returned, so the caller fails at
    // its own comparison.
    return list.ok() ? *list : Json();
  }
  void save(const Json& n, std::optional<std::string> source = std::nullopt) {
    // With no source token, the notice carries an empty string, as the token test shows.
    auto done = store.upsert_note(n, source, sink);
    ASSERT_TRUE(done.ok()) << done.error();
  }
  std::string notes_file() { return read_text(home.file("notes.json")); }

  TempDataHome home;
  // Members are constructed in declaration order, so the temporary data home exists before the
  // Store.
  Store store;
  RecordingSink sink;
  RecordingWindows windows;
};

TEST_F(NoteStore, EmptyStoreListsNothingAndCreatesOnlyTheFolder) {
  EXPECT_EQ(listed(), Json::array());
  EXPECT_TRUE(fs::is_directory(home.folder()));
  EXPECT_FALSE(fs::exists(home.file("notes.json")));
}

TEST_F(NoteStore, SaveAppendsNewAndReplacesKnownInPlace) {
  save(note("a", "first"));
  save(note("b"));
  save(note("c"));
  // Replacing "a" keeps its place and drops members the new note lacks.
  save(Json::object({{"id", "a"}, {"tags", Json::array({"x"})}}));
  Json list = listed();
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"\"a\"", "\"b\"", "\"c\""}));
  EXPECT_EQ(list[0], Json::object({{"id", "a"}, {"tags", Json::array({"x"})}}));
  // The file is the document shape, written by the rules, no temporary left.
  EXPECT_EQ(notes_file(),
            "{\n  \"notes\": [\n    {\n      \"id\": \"a\",\n      \"tags\": [\n        \"x\"\n"
            "      ]\n    },\n    {\n      \"html\": \"\",\n      \"id\": \"b\"\n    },\n"
            "    {\n      \"html\": \"\",\n      \"id\": \"c\"\n    }\n  ],\n  \"version\": 1\n}");
  EXPECT_FALSE(fs::exists(home.file("notes.json.tmp")));
}

TEST_F(NoteStore, KeepsEveryMemberAndWritesThemInKeyOrder) {
  Json n = Json::object();
  // Members as the UI sends them, plus one the host knows nothing of.
  n["id"] = "n1";
  n["html"] = "<b>hi</b>";
  n["checklist"] = Json::array({Json::object({{"id", "c1"}, {"text", " x "}, {"done", true}})});
  n["strokes"] = Json::array({Json::object(
      {{"color", "#222"}, {"size", 4}, {"points", Json::array({Json::array({1.5, 2.0, 0.5})})}})});
  n["tags"] = Json::array({"work"});
  n["color"] = "sun";
  n["pinned"] = false;
  n["collapsed"] = false;
  n["createdAt"] = 1765000000000;
  n["updatedAt"] = 1765000000001;
  n["futureField"] = Json::object({{"z", 1}, {"a", 2}});
  save(n);
  EXPECT_EQ(listed(), Json::array({n}));
  std::string text = notes_file();
  std::vector<std::size_t> at;
  for (const char* key : {"checklist", "collapsed", "color", "createdAt", "futureField", "html",
                          "id", "pinned", "strokes", "tags", "updatedAt"}) {
    // Each key is searched for at a note member's six-space indentation, so the positions found
    // are those of the members inside the note.
    at.push_back(text.find("\n      \"" + std::string(key) + "\": "));
    ASSERT_NE(at.back(), std::string::npos) << key;
  }
  // Ascending positions show the members were written in sorted key order, the unknown futureField
  // included.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
}

TEST_F(NoteStore, DuplicateIdsAndElementsWithoutId) {
  // This hand-written file has an extra top-level member, elements that are not objects, a numeric
  // id and two notes with id "a".
  write_text(home.file("notes.json"),
             R"({"version": 1, "extra": true, "notes": [7, {"id": "a", "v": 1}, {"html": "no id"},
                 {"id": 5}, {"id": "a", "v": 2}, "text", null]})");
  save(Json::object({{"id", "a"}, {"v", 3}}));
  Json list = listed();
  ASSERT_EQ(list.size(), 7u);
  // Only the first element with id "a" (index 1) is replaced; the second one at index 4 keeps v 2.
  EXPECT_EQ(list[1]["v"], 3);  // only the first "a" is replaced
  EXPECT_EQ(list[4]["v"], 2);
  EXPECT_EQ(list[0], 7);
  EXPECT_EQ(list[2], Json::object({{"html", "no id"}}));
  EXPECT_EQ(list[3], Json::object({{"id", 5}}));

  // Deleting "a" removes both; the id-less elements stay in order.
  ASSERT_TRUE(store.delete_note("a", sink, windows).ok());
  EXPECT_EQ(listed(), Json::parse(R"([7, {"html": "no id"}, {"id": 5}, "text", null])"));
  // Members beside "notes" are not written back.
  EXPECT_EQ(parse_json(notes_file())->size(), 2u);
  // Ids are compared exactly: "A" and "5" match nothing.
  ASSERT_TRUE(store.delete_note("A", sink, windows).ok());
  ASSERT_TRUE(store.delete_note("5", sink, windows).ok());
  // Neither id matched anything, so all five remaining elements stay, the numeric id 5 included.
  EXPECT_EQ(listed().size(), 5u);
}

TEST_F(NoteStore, NoteWithoutStringIdIsRefusedUntouched) {
  save(note("keep"));
  const std::string before = notes_file();
  sink.events.clear();
  for (const Json& bad :
       {Json::array({note("x")}), Json::object({{"html", "x"}}), Json::object({{"id", 7}}),
        Json(nullptr), Json("x"), Json::object({{"id", nullptr}})}) {
    auto done = store.upsert_note(bad, "tok", sink);
    ASSERT_FALSE(done.ok()) << bad.dump();
    EXPECT_EQ(done.error(), "note has no id");
  }
  EXPECT_EQ(notes_file(), before);
  EXPECT_TRUE(sink.events.empty());
}

TEST_F(NoteStore, NoticeCarriesTheSourceToken) {
  save(note("a"), "window-1");
  save(note("a"));
  ASSERT_TRUE(store.delete_note("a", sink, windows).ok());
  ASSERT_EQ(sink.events.size(), 3u);
  EXPECT_EQ(sink.events[0], std::make_pair(std::string("notes-changed"), Json("window-1")));
  // Without a token the notice carries ""; delete_note takes no token at all.
  EXPECT_EQ(sink.events[1].second, Json(""));
  EXPECT_EQ(sink.events[2].second, Json(""));
}

// A batch ends in the very file that saving its notes one by one gives,
// whatever the file held before: written form, hand-written, misshapen, with
// duplicate ids in the file or in the batch.
TEST_F(NoteStore, BatchSaveWritesWhatSavesOneByOneWrite) {
  // The batch repeats "b", so "twice" must replace "new b" in its place, as two single saves
  // would.
  const Json batch = Json::array({note("b", "new b"), note("d", "new"), note("b", "twice"),
                                  Json::object({{"id", "e"}, {"tags", Json::array({"t"})}})});
  const struct {
    const char* name;
    std::optional<std::string> file;
  } cases[] = {
      {"no file", std::nullopt},
      {"written form",
       "{\n  \"notes\": [\n    {\n      \"id\": \"a\"\n    },\n    {\n      "
       "\"id\": \"b\"\n    }\n  ],\n  \"version\": 1\n}"},
      {"hand-written with duplicates",
       R"({"notes": [{"id": "b", "x": 1}, 7, {"id": "b", "x": 2}, {"id": "c"}]})"},
      {"misshapen", R"([{"id": "a"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // reset restores the starting file before each of the two runs, so the single saves and the
    // batch begin from the same state.
    auto reset = [&] {
      fs::remove(home.file("notes.json"));
      if (c.file) write_text(home.file("notes.json"), *c.file);
    };
    reset();
    for (const Json& n : batch) save(n, "w");
    const std::string one_by_one = notes_file();
    reset();
    sink.events.clear();
    sink.id_notices.clear();
    ASSERT_TRUE(store.upsert_notes(batch, "w", sink).ok());
    EXPECT_EQ(notes_file(), one_by_one);
    // The batch gives one event and one id notice, listing b, d and e once each in first-seen
    // order, where the single saves gave four of each.
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0], std::make_pair(std::string("notes-changed"), Json("w")));
    ASSERT_EQ(sink.id_notices.size(), 1u);
    EXPECT_EQ(sink.id_notices[0],
              Json::object({{"source", "w"}, {"ids", Json::array({"b", "d", "e"})}}));
    for (const auto& entry : fs::directory_iterator(home.folder())) {
      // Copies kept while rescuing the misshapen case are removed so they do not pile up across
      // cases.
      if (entry.path().filename().string().starts_with("notes.json.bak-")) fs::remove(entry.path());
    }
  }
}

TEST_F(NoteStore, BatchWithOneRefusedNoteIsRefusedWhole) {
  save(note("keep"));
  const std::string before = notes_file();
  sink.events.clear();
  sink.id_notices.clear();
  const struct {
    Json batch;
    std::string error;
  } cases[] = {
      {Json::array({note("a"), Json::object({{"id", 7}})}), "note has no id"},
      {Json::array({note("a"), Json("x")}), "note has no id"},
      {Json::object({{"id", "a"}}), "notes is not an array"},
      {Json::array({note("a"), note("b", "bad \xFF byte")}), "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    auto done = store.upsert_notes(c.batch, "tok", sink);
    // The replace handler lets the batch holding an invalid byte be printed in the failure message
    // instead of throwing.
    ASSERT_FALSE(done.ok()) << c.batch.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_NE(done.error().find(c.error), std::string::npos) << done.error();
  }
  EXPECT_EQ(notes_file(), before);
  EXPECT_FALSE(fs::exists(home.file("notes.json.tmp")));
  EXPECT_TRUE(sink.events.empty());
  EXPECT_TRUE(sink.id_notices.empty());
  EXPECT_FALSE(store.broken());
  // An empty batch stores nothing new but still rewrites and tells.
  ASSERT_TRUE(store.upsert_notes(Json::array(), std::nullopt, sink).ok());
  // The file is byte-identical because the notes it holds were already in written form.
  EXPECT_EQ(notes_file(), before);
}

TEST_F(NoteStore, SingleSavesAndDeletesNameTheirNote) {
  save(note("a"), "w1");
  ASSERT_TRUE(store.delete_note("a", sink, windows).ok());
  EXPECT_EQ(sink.id_notices,
            (std::vector<Json>{Json::object({{"source", "w1"}, {"ids", Json::array({"a"})}}),
                               Json::object({{"source", ""}, {"ids", Json::array({"a"})}})}));
}

TEST_F(NoteStore, GetNoteAnswersTheFirstNoteWithTheIdOrNull) {
  // A missing note, and likewise a missing file, answers the text "null".
  EXPECT_EQ(*store.get_note_text("a"), "null");
  save(Json::object({{"id", "a"}, {"html", "caf\u00e9"}, {"n", 1.5}}));
  save(note("b"));
  EXPECT_EQ(Json::parse(*store.get_note_text("a")),
            Json::object({{"id", "a"}, {"html", "caf\u00e9"}, {"n", 1.5}}));
  EXPECT_EQ(*store.get_note_text("zz"), "null");
  write_text(home.file("notes.json"), R"({"notes": [{"id": "b", "x": 1}, {"id": "b", "x": 2}]})");
  // With duplicate ids, the first match is answered.
  EXPECT_EQ(Json::parse(*store.get_note_text("b")), Json::object({{"id", "b"}, {"x", 1}}));
  write_text(home.file("notes.json"), "{");
  // A parse error from a corrupt file reaches the caller with its position.
  EXPECT_NE(store.get_note_text("b").error().find(" at line "), std::string::npos);
}

TEST_F(NoteStore, CorruptFileIsNeverOverwritten) {
  // The corrupt inputs are cut-off text, a three-byte lead before valid text, a trailing comma, an
  // invalid byte in a string and an empty file; all of them fail to parse.
  for (const std::string& corrupt : {std::string("{"), std::string("\xEF\xBB\xBF{\"notes\": []}"),
                                     std::string("{\"notes\": [{\"id\": \"a\"},]}"),
                                     std::string("{\"notes\": [\"\xFF\"]}"), std::string("")}) {
    write_text(home.file("notes.json"), corrupt);
    sink.events.clear();
    auto list = store.list_notes();
    auto saved = store.upsert_note(note("b"), std::nullopt, sink);
    auto deleted = store.delete_note("a", sink, windows);
    // Listing, saving and deleting all fail with the parse error and its position. The corrupt
    // file stays as it was, and no notice or window destruction happens.
    for (const std::string* error : {&list.error(), &saved.error(), &deleted.error()}) {
      EXPECT_NE(error->find(" at line "), std::string::npos) << *error;
      EXPECT_NE(error->find(" column "), std::string::npos) << *error;
    }
    EXPECT_EQ(notes_file(), corrupt);
    EXPECT_FALSE(fs::exists(home.file("notes.json.tmp")));
    EXPECT_TRUE(sink.events.empty());
    EXPECT_TRUE(windows.destroyed.empty());
  }
  write_text(home.file("notes.json"), "{");
  // The error text is the same on each call and ends with the position of the unclosed brace.
  EXPECT_EQ(store.list_notes().error().substr(store.list_notes().error().size() - 19),
            " at line 1 column 2");
}

// The list as text (what the board receives) must always say what the list
// as values says, whether it comes from the file's own text or is written
// afresh, and fail where that fails.
TEST_F(NoteStore, ListedTextSaysWhatTheListedValuesSay) {
  save(Json::object(
      {{"id", "a"},
       {"html", "caf\u00e9 \"quoted\" <b>x</b>\n\u2028"},
       {"strokes",
        Json::array({Json::object({{"points", Json::array({Json::array({1.5, 2, 0.25})})}})})}}));
  save(note("b", "\U0001F4CC"));
  const std::string written = notes_file();
  // A JSON escape for a lone high surrogate, which the reader refuses.
  const std::string lone_surrogate = "{\"notes\": [\"\\ud83d\"], \"version\": 1}";
  const std::string bad_utf8_written_form =
      "{\n  \"notes\": [\n    \"\xFF\"\n  ],\n  \"version\": 1\n}";
  const struct {
    const char* name;
    std::optional<std::string> file;
  } cases[] = {
      {"no file", std::nullopt},
      {"written by the store", written},
      {"the same notes written by hand", Json::parse(written).dump()},
      {"an empty list in written form", "{\n  \"notes\": [],\n  \"version\": 1\n}"},
      {"not the document shape", R"([{"id": "a"}])"},
      {"notes that are not an array", R"({"notes": {"id": "a"}})"},
      {"elements that are not notes", R"({"notes": [1, "x", null, {"id": 2}]})"},
      {"a lone surrogate escape", lone_surrogate},
      {"invalid UTF-8 in written form", bad_utf8_written_form},
      {"cut short", written.substr(0, written.size() - 3)},
      {"not JSON", "{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file) {
      write_text(home.file("notes.json"), *c.file);
    } else {
      fs::remove(home.file("notes.json"));
    }
    auto values = store.list_notes();
    auto text = store.list_notes_text();
    // Success and failure must agree between the two routes, and on failure their messages must be
    // identical.
    ASSERT_EQ(text.ok(), values.ok());
    if (!values.ok()) {
      EXPECT_EQ(text.error(), values.error());
      continue;
    }
    auto parsed = parse_json(*text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(*parsed, *values);
  }
  // From a file in written form, the answer is that file's own text.
  write_text(home.file("notes.json"), written);
  // The answer is found inside the file's text, so for a file in written form it is taken from
  // that text rather than rewritten.
  EXPECT_NE(written.find(*store.list_notes_text()), std::string::npos);
}

TEST_F(NoteStore, MisshapenFileListsEmptyAndIsKeptBeforeReplacing) {
  const std::string shapes[] = {R"([{"id": "a"}])", R"({"notes": {"id": "a"}})",
                                R"({"version": 1})", "\"just text\""};
  for (const std::string& shape : shapes) {
    write_text(home.file("notes.json"), shape);
    // Each wrong shape lists as empty instead of failing.
    EXPECT_EQ(listed(), Json::array()) << shape;
  }
  // A save replaces the file, but only after a copy of it is kept beside it;
  // a second rescue in the same second does not overwrite the first copy.
  write_text(home.file("notes.json"), shapes[0]);
  save(note("b"));
  write_text(home.file("notes.json"), shapes[1]);
  // Deleting an unknown id still rewrites the file, so the second misshapen file is rescued too.
  ASSERT_TRUE(store.delete_note("zzz", sink, windows).ok());
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(home.folder())) {
    if (entry.path().filename().string().rfind("notes.json.bak-", 0) == 0) {
      kept.push_back(read_text(entry.path()));
    }
  }
  std::sort(kept.begin(), kept.end());
  // Sorting makes the comparison independent of the copies' names.
  EXPECT_EQ(kept, (std::vector<std::string>{shapes[0], shapes[1]}));
  EXPECT_EQ(listed(), Json::array());  // the delete worked on the empty list
  // A well-formed file is never copied.
  save(note("c"));
  save(note("d"));
  int copies = 0;
  for (const auto& entry : fs::directory_iterator(home.folder())) {
    copies += entry.path().filename().string().rfind("notes.json.bak-", 0) == 0;
  }
  // The count stays at 2 after saves to a well-formed file.
  EXPECT_EQ(copies, 2);
}

// Saves and deletes on a file in written form copy unchanged notes back as
// they are; the result must be byte for byte what writing the whole list
// gives, whichever notes changed, went or came.
TEST_F(NoteStore, EditsOfAWrittenFileMatchAFullRewrite) {
  std::vector<Json> model;
  for (const char* id : {"a", "b", "c", "d", "e"}) {
    model.push_back(Json::object({{"id", id}, {"n", Json::array({1.5, 2})}}));
    save(model.back());
  }
  // An element without an id is placed in the middle of the model and the file is rewritten to
  // match, so every later edit must carry it through unchanged.
  model.insert(model.begin() + 2, Json::array({"no id"}));
  write_text(home.file("notes.json"),
             *to_json_text(Json::object({{"notes", model}, {"version", 1}})));
  auto check = [&](const std::string& step) {
    // After each step, the file must equal a full write of the model.
    EXPECT_EQ(notes_file(), *to_json_text(Json::object({{"notes", model}, {"version", 1}})))
        << step;
  };
  auto replace = [&](std::size_t at, const Json& n) {
    model[at] = n;
    save(n);
  };
  auto remove = [&](const std::string& id) {
    // The model removes every object with that id, as delete_note removes all duplicates.
    std::erase_if(model, [&](const Json& n) { return n.is_object() && n["id"] == id; });
    ASSERT_TRUE(store.delete_note(id, sink, windows).ok());
  };
  replace(3, note("c", "middle"));
  check("replace a middle note");
  remove("b");
  check("delete beside an element without id");
  remove("a");
  check("delete the first");
  replace(3, note("e", "last"));
  check("replace the last");
  model.push_back(note("f"));
  save(note("f"));
  check("append");
  remove("f");
  remove("e");
  remove("d");
  remove("c");
  check("only the element without id left");
  model.clear();
  write_text(home.file("notes.json"),
             *to_json_text(Json::object({{"notes", Json::array()}, {"version", 1}})));
  model.push_back(note("g"));
  save(note("g"));
  check("first note into an empty written file");
}

TEST_F(NoteStore, HandEditedFileIsWrittenBackInWrittenForm) {
  // Valid JSON, but not as the program writes it: other spacing, unsorted and
  // repeated keys, needless escapes, long number forms, a final line break.
  const std::string edited =
      "{\"version\":1,\"notes\":[{\"id\":\"a\",\"html\":\"caf\\u00e9 \\/\","
      "\"n\":[1.50,1E2,-0,0.1e1],\"z\":1,\"z\":2}, {\"id\":\"b\"}]}\n";
  write_text(home.file("notes.json"), edited);
  save(note("c"));
  // The expected notes are the hand-edited notes as parsed plus the new one, so the whole list is
  // rewritten in written form rather than copied through.
  Json expected_notes = parse_json(edited)->at("notes");
  expected_notes.push_back(note("c"));
  EXPECT_EQ(notes_file(), *to_json_text(Json::object({{"notes", expected_notes}, {"version", 1}})));
  EXPECT_EQ(listed()[0]["z"], 2);
  // The last value of the repeated "z" (2) is kept, and the needless escapes come back decoded.
  EXPECT_EQ(listed()[0]["html"], "caf\xC3\xA9 /");
  // A copy is kept only of files that do not have the document shape.
  for (const auto& entry : fs::directory_iterator(home.folder())) {
    EXPECT_EQ(entry.path().filename().string().find(".bak-"), std::string::npos);
  }

  // A file in written form whose notes are then edited by hand (a member
  // added out of order) is read the ordinary way and still saved correctly.
  std::string text = notes_file();
  // Inserting "zz" before "id" in note b adds a member out of key order, so the file is no longer
  // in written form.
  text.replace(text.find("\"id\": \"b\""), 0, "\"zz\": 1,\n      ");
  write_text(home.file("notes.json"), text);
  save(note("b", "new"));
  Json list = listed();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1], note("b", "new"));
  EXPECT_EQ(notes_file(), *to_json_text(Json::object({{"notes", list}, {"version", 1}})));
}

TEST_F(NoteStore, UnwritableNoteFailsCleanly) {
  save(note("a"));
  const std::string before = notes_file();
  sink.events.clear();
  auto done =
      store.upsert_note(Json::object({{"id", "b"}, {"html", "bad \xFF byte"}}), std::nullopt, sink);
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().find("invalid UTF-8"), std::string::npos) << done.error();
  EXPECT_EQ(notes_file(), before);
  EXPECT_FALSE(fs::exists(home.file("notes.json.tmp")));
  EXPECT_TRUE(sink.events.empty());
  EXPECT_FALSE(store.broken());
  // The Store still accepts saves after the refusal.
  save(note("c"));
}

TEST_F(NoteStore, DeleteRewritesDropsLayoutEntryAndDestroysWindow) {
  save(note("a"));
  save(note("b"));
  ASSERT_TRUE(store.set_layout_entry("a", Json::object({{"x", 1}})).ok());
  ASSERT_TRUE(store.set_layout_entry("b", Json::object({{"x", 2}})).ok());
  sink.events.clear();

  ASSERT_TRUE(store.delete_note("a", sink, windows).ok());
  EXPECT_EQ(ids_of(listed()), std::vector<std::string>{"\"b\""});
  EXPECT_EQ(*store.get_layout(), Json::object({{"b", Json::object({{"x", 2}})}}));
  EXPECT_EQ(windows.destroyed, std::vector<std::string>{"note-a"});
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].second, Json(""));

  // An unknown id: the notes file is rewritten with the same content, the
  // layout file is not written at all.
  const std::string notes_before = notes_file();
  // The timestamp is taken to show that layout.json is not rewritten when no entry is removed.
  const auto layout_time = fs::last_write_time(home.file("layout.json"));
  ASSERT_TRUE(store.delete_note("nope", sink, windows).ok());
  EXPECT_EQ(notes_file(), notes_before);
  EXPECT_EQ(fs::last_write_time(home.file("layout.json")), layout_time);
  // The unknown id still produces a notice, the second one since the count was cleared.
  EXPECT_EQ(sink.events.size(), 2u);
}

TEST_F(NoteStore, DeleteOnEmptyStoreCreatesTheFile) {
  ASSERT_TRUE(store.delete_note("a", sink, windows).ok());
  EXPECT_EQ(notes_file(), "{\n  \"notes\": [],\n  \"version\": 1\n}");
  // Deleting on an empty store writes an empty notes document but does not create layout.json.
  EXPECT_FALSE(fs::exists(home.file("layout.json")));
}

TEST_F(NoteStore, FailingNoticeOrWindowNeverFailsTheChange) {
  ThrowingSink bad_sink;
  ThrowingWindows bad_windows;
  // A throwing sink or window handler must not turn a stored change into a failure or break the
  // Store.
  EXPECT_TRUE(store.upsert_note(note("a"), "t", bad_sink).ok());
  EXPECT_TRUE(store.delete_note("a", bad_sink, bad_windows).ok());
  EXPECT_EQ(listed(), Json::array());
  EXPECT_FALSE(store.broken());
}

TEST_F(NoteStore, SystemErrorsAreReportedAndLoseNothing) {
  save(note("a"));
  const std::string before = notes_file();
  // The notes file itself is a folder: reading fails with the system's text.
  fs::remove(home.file("notes.json"));
  fs::create_directory(home.file("notes.json"));
  auto list = store.list_notes();
  ASSERT_FALSE(list.ok());
  // Here the error text is the system's message alone, with no path and no error number.
  EXPECT_EQ(list.error(), "Is a directory");
  fs::remove(home.file("notes.json"));

  // The data folder cannot be created: a file is in its place.
  fs::remove_all(home.folder());
  // A plain file where the data folder should be makes creating the folder fail. Reads and saves
  // then fail, and that file is left untouched.
  write_text(home.root() / "com.paperwick.app", "not a folder");
  EXPECT_FALSE(store.list_notes().ok());
  EXPECT_FALSE(store.upsert_note(note("c"), std::nullopt, sink).ok());
  EXPECT_EQ(read_text(home.root() / "com.paperwick.app"), "not a folder");
}

TEST_F(NoteStore, FolderInPlaceOfTheTemporarySiblingDoesNotBlockSaves) {
  // An empty folder is cleared away; one holding anything is left as it is.
  for (bool holds_a_file : {false, true}) {
    fs::remove_all(home.folder());
    save(note("a"));
    fs::create_directory(home.file("notes.json.tmp"));
    if (holds_a_file) write_text(home.file("notes.json.tmp") / "kept.txt", "mine");
    save(note("b"));
    EXPECT_EQ(ids_of(listed()), (std::vector<std::string>{"\"a\"", "\"b\""}));
    EXPECT_EQ(fs::exists(home.file("notes.json.tmp") / "kept.txt"), holds_a_file);
    // No temporary file stays behind.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(home.folder())) {
      (void)e;
      ++entries;
    }
    // When the folder holds a file it stays, giving two entries; otherwise only notes.json is
    // left.
    EXPECT_EQ(entries, holds_a_file ? 2 : 1);
  }
}

TEST_F(NoteStore, SymlinkedNotesFileIsWrittenThrough) {
  save(note("a"));
  const fs::path elsewhere = home.root() / "synced" / "notes.json";
  fs::create_directories(elsewhere.parent_path());
  fs::rename(home.file("notes.json"), elsewhere);
  // notes.json becomes a symlink to a file in another folder, and saves and deletes must write to
  // that target while keeping the link.
  fs::create_symlink(elsewhere, home.file("notes.json"));

  save(note("b"));
  EXPECT_TRUE(fs::is_symlink(home.file("notes.json")));
  EXPECT_EQ(ids_of(listed()), (std::vector<std::string>{"\"a\"", "\"b\""}));
  EXPECT_NE(read_text(elsewhere).find("\"b\""), std::string::npos);
  ASSERT_TRUE(store.delete_note("a", sink, windows).ok());
  EXPECT_TRUE(fs::is_symlink(home.file("notes.json")));
  EXPECT_EQ(read_text(elsewhere).find("\"a\""), std::string::npos);
}

TEST_F(NoteStore, ExceptionUnderTheLockBreaksItForGood) {
  save(note("a"));
  const std::string before = notes_file();
  // This rename throws instead of returning an error code. The exception leaves upsert_note and
  // marks the Store broken.
  Store fragile([](const fs::path&, const fs::path&) -> std::error_code {
    throw std::runtime_error("disk on fire");
  });
  EXPECT_THROW(fragile.upsert_note(note("b"), std::nullopt, sink), std::runtime_error);
  EXPECT_TRUE(fragile.broken());
  sink.events.clear();
  // From then on every operation, the layout ones included, answers the poisoned-lock text without
  // touching files or sending notices.
  EXPECT_EQ(fragile.list_notes().error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(fragile.upsert_note(note("c"), std::nullopt, sink).error(), kPoisonedLock);
  EXPECT_EQ(fragile.delete_note("a", sink, windows).error(), kPoisonedLock);
  EXPECT_EQ(fragile.get_layout().error(), kPoisonedLock);
  EXPECT_EQ(fragile.set_layout_entry("a", 1).error(), kPoisonedLock);
  EXPECT_EQ(notes_file(), before);
  EXPECT_FALSE(fs::exists(home.file("layout.json")));
  EXPECT_TRUE(sink.events.empty());
  EXPECT_TRUE(windows.destroyed.empty());
}

TEST_F(NoteStore, ConcurrentSavesLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kNotesEach = 25;
  std::vector<std::thread> threads;
  // Threads increment this at the same time, so it is atomic.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNotesEach; ++i) {
        Json n = note("t" + std::to_string(t) + "-" + std::to_string(i), "x");
        if (!store.upsert_note(n, "w" + std::to_string(t), sink).ok()) ++failures;
        // Layout writes go under the same lock and must not interleave either.
        if (!store.set_layout_entry(n["id"], Json::object({{"x", i}})).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  Json list = listed();
  // 8 threads each saving 25 notes give 200 notes, all of them kept, with no id repeated.
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kThreads * kNotesEach));
  std::set<std::string> ids;
  for (const Json& n : list) ids.insert(n["id"].get<std::string>());
  EXPECT_EQ(ids.size(), list.size());
  EXPECT_EQ(store.get_layout()->size(), list.size());
  // Each save produced exactly one event, and each id one layout entry.
  EXPECT_EQ(sink.events.size(), list.size());
  // Each thread's notes appear in the order that thread saved them.
  for (int t = 0; t < kThreads; ++t) {
    int last = -1;
    for (const Json& n : list) {
      std::string id = n["id"];
      std::string prefix = "t" + std::to_string(t) + "-";
      // rfind from position 0 tests only the prefix, so this keeps just this thread's ids.
      if (id.rfind(prefix, 0) != 0) continue;
      int i = std::stoi(id.substr(prefix.size()));
      // The index rises through the list, so each thread's notes keep their save order even though
      // the threads interleave.
      EXPECT_GT(i, last);
      last = i;
    }
  }
}

}  // namespace
}  // namespace paperwick
