/*
 * Drives dispatch end to end through a HostContext that wires a real Store, a CardList, a
 * recording event sink and recording windows over a temporary data home. Each test builds Calls
 * with json_call or bytes_call, runs them through the fixture, and checks the Answer kind together
 * with what reached disk, the sink and the windows. Argument errors are expected before any store
 * step runs. Store failures come back as Failure texts, and saved data is checked by reading it
 * back through the listing commands.
 */
#include "dispatcher.h"

#include <gtest/gtest.h>

#include "cards.h"
#include "store.h"
#include "test_support.h"

namespace paperwick {
namespace {

using namespace paperwick::testing;

// The window defaults to "main". Passing another label lets a test show which window made a call,
// as when delete_note is sent from "note-b".
Call json_call(const std::string& command, Json args, const std::string& window = "main") {
  Call call;
  call.command = command;
  call.args = std::move(args);
  call.window_label = window;
  return call;
}

// The call carries a bytes payload and a percent-encoded header but no JSON arguments, so any
// command that needs a key must reject it.
Call bytes_call(const std::string& command) {
  Call call;
  call.command = command;
  call.bytes = {1, 2, 3};
  call.headers["x-path"] = "%2Ftmp%2Fa";
  return call;
}

class Dispatcher : public ::testing::Test {
 protected:
  Answer run(const Call& call) { return dispatch(context, call); }
  // Records a test failure, naming the command, when the answer is not a Failure. It still returns
  // the error text, which is then likely empty.
  std::string failure(const Call& call) {
    Answer a = run(call);
    EXPECT_EQ(a.kind, Answer::Kind::Failure) << call.command;
    return a.error;
  }

  TempDataHome home;
  Store store;
  CardList cards;
  RecordingSink sink;
  RecordingWindows windows;
  // The designated initialisers point at the members declared above, so those members must be
  // declared before context and they live for the whole test.
  HostContext context{.store = &store, .events = &sink, .windows = &windows, .cards = &cards};
};

TEST_F(Dispatcher, ArgumentErrorsComeBeforeAnyStep) {
  struct Case {
    Call call;
    std::string text;
  };
  // Each text names the key and the JSON type found. An array in place of an object reads as
  // missing keys, and a bytes payload gets its own message naming the first required key.
  const Case cases[] = {
      {json_call("delete_note", Json::object({{"id", 7}})),
       "invalid args `id` for command `delete_note`: invalid type: integer `7`, expected a string"},
      {json_call("delete_note", Json::object({{"id", nullptr}})),
       "invalid args `id` for command `delete_note`: invalid type: null, expected a string"},
      {json_call("delete_note", Json::object()), "command delete_note missing required key id"},
      {json_call("delete_note", Json::array({"a"})), "command delete_note missing required key id"},
      {bytes_call("delete_note"),
       "command delete_note expected a value for key id but the IPC call used a bytes payload"},
      {json_call("save_note", Json::object({{"source", "s"}})),
       "command save_note missing required key note"},
      {json_call("save_note", Json::object({{"note", {{"id", "a"}}}, {"source", 5}})),
       "invalid args `source` for command `save_note`: invalid type: integer `5`, expected a "
       "string"},
      {bytes_call("save_note"),
       "command save_note expected a value for key note but the IPC call used a bytes payload"},
      {json_call("set_layout_entry", Json::object({{"id", "a"}})),
       "command set_layout_entry missing required key entry"},
      {json_call("set_layout_entry", Json::object({{"id", true}, {"entry", 1}})),
       "invalid args `id` for command `set_layout_entry`: invalid type: boolean `true`, expected "
       "a string"},
  };
  // Every call here must fail at argument checking, so the checks below can show that no store,
  // event or window step ran.
  for (const Case& c : cases) EXPECT_EQ(failure(c.call), c.text);
  // Nothing ran: no file, no notice, no window touched.
  EXPECT_FALSE(fs::exists(home.file("notes.json")));
  EXPECT_FALSE(fs::exists(home.file("layout.json")));
  EXPECT_TRUE(sink.events.empty());
  EXPECT_TRUE(windows.destroyed.empty());
}

TEST_F(Dispatcher, UnknownCommandTouchesNothing) {
  // Names match exactly, with no case folding and no trimming; the trailing space in the last name
  // shows up as a double space in the message.
  EXPECT_EQ(failure(json_call("list_note", Json::object())), "command list_note not found");
  EXPECT_EQ(failure(json_call("LIST_NOTES", Json::object())), "command LIST_NOTES not found");
  EXPECT_EQ(failure(json_call("list_notes ", Json::object())), "command list_notes  not found");
  // An unknown name fails before anything creates the data folder.
  EXPECT_FALSE(fs::exists(home.folder()));
}

TEST_F(Dispatcher, NoteAndLayoutCommandsEndToEnd) {
  // Any window may call any command; commands without arguments ignore a
  // bytes payload and missing or extra keys.
  Answer saved =
      run(json_call("save_note", Json::object({{"note", {{"id", "a"}, {"v", 1}}}}), "note-a"));
  ASSERT_EQ(saved.kind, Answer::Kind::Json) << saved.error;
  EXPECT_TRUE(saved.json.is_null());
  run(json_call("save_note",
                Json::object({{"note", {{"id", "b"}}}, {"source", nullptr}, {"extra", 1}})));
  run(json_call("save_note", Json::object({{"note", {{"id", "c"}}}, {"source", "tok"}})));
  ASSERT_EQ(sink.events.size(), 3u);
  // The event value carries the save's source: a null source and an absent one both become "", and
  // a string passes through unchanged.
  EXPECT_EQ(sink.events[0].second, Json(""));
  EXPECT_EQ(sink.events[1].second, Json(""));
  EXPECT_EQ(sink.events[2].second, Json("tok"));

  // An id that is not a string counts as no id, the same as a null note.
  EXPECT_EQ(failure(json_call("save_note", Json::object({{"note", {{"id", 7}}}}))),
            "note has no id");
  EXPECT_EQ(failure(json_call("save_note", Json::object({{"note", nullptr}}))), "note has no id");

  Answer listed = run(bytes_call("list_notes"));
  // list_notes answers with ready-made JSON text rather than a Json value, so the test parses it
  // before comparing.
  ASSERT_EQ(listed.kind, Answer::Kind::JsonText);
  EXPECT_EQ(Json::parse(listed.text),
            Json::parse(R"([{"id": "a", "v": 1}, {"id": "b"}, {"id": "c"}])"));

  ASSERT_EQ(
      run(json_call("set_layout_entry", Json::object({{"id", "a"}, {"entry", nullptr}}))).kind,
      Answer::Kind::Json);
  // Null arguments are accepted by a command that takes no keys.
  Answer layout = run(json_call("get_layout", nullptr));
  EXPECT_EQ(layout.json, Json::object({{"a", nullptr}}));

  ASSERT_EQ(run(json_call("delete_note", Json::object({{"id", "a"}}), "note-b")).kind,
            Answer::Kind::Json);
  // Deleting note a destroys the window labelled note-a, even though the call came from note-b,
  // and also removes a's layout entry.
  EXPECT_EQ(windows.destroyed, std::vector<std::string>{"note-a"});
  EXPECT_EQ(run(json_call("get_layout", Json::object())).json, Json::object());
  EXPECT_EQ(Json::parse(run(json_call("list_notes", Json::object())).text).size(), 2u);
}

TEST_F(Dispatcher, SavedInkIsPulledInsideItsLimits) {
  // A hostile stroke: a size of 1e9, coordinates far out, a pressure of 50;
  // beside it one in range (its integers stay integers), and values the
  // pages skip, kept as they are.
  const Json ink = Json::parse(R"([
    {"color": "#000", "size": 1e9, "points": [[1e12, -1e12, 50, 7], [10, 20, 0.001]]},
    {"color": "#000", "size": 4, "points": [[10, 20, 0.5]]},
    {"color": "#000", "size": "big", "points": [["x", 1, 0.5], 3]},
    "not a stroke"
  ])");
  // Worked limits: size 1e9 becomes 32.0, x 1e12 becomes 20000.0 and y -1e12 becomes -20000.0,
  // pressure 50 becomes 1.0 and 0.001 rises to 0.05. The fourth value 7 is untouched. Only clamped
  // numbers turn into doubles. Values of the wrong type are kept as they are.
  const Json want = Json::parse(R"([
    {"color": "#000", "size": 32.0, "points": [[20000.0, -20000.0, 1.0, 7], [10, 20, 0.05]]},
    {"color": "#000", "size": 4, "points": [[10, 20, 0.5]]},
    {"color": "#000", "size": "big", "points": [["x", 1, 0.5], 3]},
    "not a stroke"
  ])");
  // Both save commands must clamp, so the same ink goes through save_note and save_notes.
  run(json_call("save_note", Json::object({{"note", {{"id", "one"}, {"strokes", ink}}}})));
  run(json_call("save_notes",
                Json::object({{"notes", Json::array({Json{{"id", "two"}, {"strokes", ink}}})}})));
  Json listed = Json::parse(run(json_call("list_notes", Json::object())).text);
  ASSERT_EQ(listed.size(), 2u);
  for (const Json& note : listed) EXPECT_EQ(note["strokes"], want) << note["id"];
}

TEST_F(Dispatcher, RawNoteListHasOneNulEndedTextPerStoredElement) {
  // Once as the program writes the file, once as someone else wrote it.
  const char* others = R"({"notes": [{"id": "a", "html": "x\u0000y"}, 7, {"id": "c"}]})";
  // The first pass saves through the program; the second writes a file by hand with a non-note
  // element, 7, in the array.
  for (bool written : {true, false}) {
    if (written) {
      run(json_call("save_notes",
                    Json::object({{"notes", Json::parse(R"([{"id": "a", "html": "x\u0000y"},
                                                            {"id": "b", "v": [1, 2]}, {"id": "c"}])")}})));
    } else {
      write_text(home.file("notes.json"), others);
    }
    Answer raw = run(json_call("list_notes_raw", Json::object()));
    ASSERT_EQ(raw.kind, Answer::Kind::Bytes) << raw.error;
    ASSERT_FALSE(raw.bytes.empty());
    EXPECT_EQ(raw.bytes.back(), 0);
    std::vector<Json> pieces;
    std::string piece;
    // Splits the bytes at each zero byte. Because the last byte is zero, no unfinished piece is
    // left over.
    for (std::uint8_t b : raw.bytes) {
      if (b != 0) {
        piece.push_back(static_cast<char>(b));
        continue;
      }
      pieces.push_back(Json::parse(piece));
      piece.clear();
    }
    Json listed = Json::parse(run(json_call("list_notes", Json::object())).text);
    // The raw pieces must match the parsed listing element by element, including the non-note 7.
    EXPECT_EQ(Json(pieces), listed) << (written ? "written" : "other");
  }
  write_text(home.file("notes.json"), "{");
  EXPECT_NE(failure(json_call("list_notes_raw", Json::object())).find("at line 1 column 2"),
            std::string::npos);
}

TEST_F(Dispatcher, CardsByIdAreThoseOfTheLightListInItsOrder) {
  run(json_call("save_notes", Json::object({{"notes", Json::parse(R"([
      {"id": "a", "strokes": [{"color": "#000", "size": 2, "points": [[1, 2, 0.5], [40, 30, 0.5]]}]},
      {"id": "b", "html": "two"}, {"id": "c", "html": "three"}])")}})));
  Json all = Json::parse(run(json_call("list_cards", Json::object())).text);
  ASSERT_EQ(all.size(), 3u);

  // Asked out of order, with a name that is not stored (a deleted note).
  Answer some = run(json_call("get_cards", Json::object({{"ids", {"c", "gone", "a"}}})));
  ASSERT_EQ(some.kind, Answer::Kind::JsonText) << some.error;
  // get_cards keeps the order of the light list (a before c), not the order asked for, and
  // silently drops ids that are not stored.
  EXPECT_EQ(Json::parse(some.text), Json::array({all[0], all[2]}));
  // Cards carry the note without its strokes.
  EXPECT_FALSE(Json::parse(some.text)[0]["note"].contains("strokes"));
  EXPECT_EQ(Json::parse(run(json_call("get_cards", Json::object({{"ids", Json::array()}}))).text),
            Json::array());

  struct Case {
    Json args;
    std::string text;
  };
  // A non-array ids and a list longer than 1000 get the same message. A non-string element gets a
  // message naming its type.
  const Case cases[] = {
      {Json::object(), "command get_cards missing required key ids"},
      {Json::object({{"ids", "a"}}),
       "invalid args `ids` for command `get_cards`: expected a list of at most 1000 note ids"},
      {Json::object({{"ids", {"a", 7}}}),
       "invalid args `ids` for command `get_cards`: invalid type: integer `7`, expected a note id"},
      {Json::object({{"ids", Json(std::vector<std::string>(1001, "a"))}}),
       "invalid args `ids` for command `get_cards`: expected a list of at most 1000 note ids"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(json_call("get_cards", c.args)), c.text);

  write_text(home.file("notes.json"), "{");
  EXPECT_NE(failure(json_call("get_cards", Json::object({{"ids", {"a"}}}))).find("at line 1"),
            std::string::npos);
}

// The board's first listing leaves the thumbnails out, and fetches those of
// the cards it shows by id. A listing leaves them out unless asked for them.
TEST_F(Dispatcher, CardsWithoutThumbnailsThenTheThumbnailsById) {
  run(json_call("save_notes", Json::object({{"notes", Json::parse(R"([
      {"id": "a", "strokes": [{"color": "#000", "size": 2, "points": [[1, 2, 0.5], [40, 30, 0.5]]}]},
      {"id": "b", "html": "two", "strokes": []}])")}})));
  // With thumbnails on, an inked card carries its ink as a string.
  const std::string all = run(json_call("list_cards", Json::object({{"thumbnails", true}}))).text;
  const Json cards = Json::parse(all);
  ASSERT_TRUE(cards[0]["ink"].is_string());

  Answer bare = run(json_call("list_cards", Json::object({{"thumbnails", false}})));
  ASSERT_EQ(bare.kind, Answer::Kind::JsonText) << bare.error;
  // Without thumbnails, strokes are removed. A note with strokes gains "inked": true, while a note
  // with an empty strokes list gets no inked key.
  EXPECT_EQ(Json::parse(bare.text),
            Json::parse(
                R"([{"note": {"id": "a"}, "inked": true}, {"note": {"id": "b", "html": "two"}}])"));
  // Absent arguments and null arguments both mean thumbnails off.
  EXPECT_EQ(run(json_call("list_cards", Json::object())).text, bare.text);
  EXPECT_EQ(run(json_call("list_cards", nullptr)).text, bare.text);
  EXPECT_EQ(
      run(json_call("get_cards", Json::object({{"ids", {"a"}}}))).text,
      run(json_call("get_cards", Json::object({{"ids", {"a"}}, {"thumbnails", false}}))).text);
  Answer some = run(json_call("get_cards", Json::object({{"ids", {"b"}}, {"thumbnails", false}})));
  EXPECT_EQ(Json::parse(some.text), Json::parse(R"([{"note": {"id": "b", "html": "two"}}])"));

  Answer thumbnails = run(json_call("get_thumbnails", Json::object({{"ids", {"b", "gone", "a"}}})));
  ASSERT_EQ(thumbnails.kind, Answer::Kind::JsonText) << thumbnails.error;
  // The result maps only stored, inked notes to their ink. Note b, whose strokes are empty, and
  // the unknown id "gone" are both left out.
  EXPECT_EQ(Json::parse(thumbnails.text), Json::object({{"a", cards[0]["ink"]}}));

  struct Case {
    std::string command;
    Json args;
    std::string text;
  };
  const Case cases[] = {
      {"list_cards", Json::object({{"thumbnails", "no"}}),
       "invalid args `thumbnails` for command `list_cards`: invalid type: string \"no\", expected "
       "a boolean"},
      {"get_cards", Json::object({{"ids", {"a"}}, {"thumbnails", 0}}),
       "invalid args `thumbnails` for command `get_cards`: invalid type: integer `0`, expected a "
       "boolean"},
      {"get_thumbnails", Json::object(), "command get_thumbnails missing required key ids"},
      {"get_thumbnails", Json::object({{"ids", Json::object({{"a", 1}})}}),
       "invalid args `ids` for command `get_thumbnails`: expected a list of at most 1000 note ids"},
      {"get_thumbnails", Json::object({{"ids", {"a", nullptr}}}),
       "invalid args `ids` for command `get_thumbnails`: invalid type: null, expected a note id"},
      {"get_thumbnails", Json::object({{"ids", Json(std::vector<std::string>(1001, "a"))}}),
       "invalid args `ids` for command `get_thumbnails`: expected a list of at most 1000 note ids"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(json_call(c.command, c.args)), c.text);
  // Exactly 1000 ids is within the limit, and repeated ids are accepted.
  EXPECT_EQ(run(json_call("get_thumbnails",
                          Json::object({{"ids", Json(std::vector<std::string>(1000, "a"))}})))
                .kind,
            Answer::Kind::JsonText);

  write_text(home.file("notes.json"), "{");
  EXPECT_NE(failure(json_call("get_thumbnails", Json::object({{"ids", {"a"}}}))).find("at line 1"),
            std::string::npos);
}

TEST_F(Dispatcher, StoreFailuresAreTexts) {
  write_text(home.file("notes.json"), "{");
  std::string text = failure(json_call("list_notes", Json::object()));
  EXPECT_NE(text.find("at line 1 column 2"), std::string::npos) << text;
  // A failed read leaves the broken file as it was, byte for byte.
  EXPECT_EQ(read_text(home.file("notes.json")), "{");
}

TEST_F(Dispatcher, ArgumentsAreReadByTheDataFileRules) {
  struct Case {
    std::string body;
    std::string text;  // "" when the body reads
  };
  std::string deep =
      "{\"note\": {\"id\": \"a\", \"x\": " + std::string(127, '[') + std::string(127, ']') + "}}";
  const Case cases[] = {
      {"", ""},
      {"{\"id\": \"caf\xC3\xA9\"}", ""},
      {deep, "invalid arguments: nesting deeper than 128 levels at line 1 column 153"},
      {"\xEF\xBB\xBF{}", "invalid arguments: a byte-order mark is not allowed at line 1 column 1"},
      {"{\"id\": \"a\xFF\"}", "invalid arguments: "},
      {"{\"id\": \"\\ud83d\"}", "invalid arguments: "},
      {"{\"id\": 1e400}", "invalid arguments: "},
  };
  for (const Case& c : cases) {
    auto args = parse_call_arguments(c.body);
    if (c.text.empty()) {
      EXPECT_TRUE(args.ok()) << c.body << " -> " << args.error();
    } else {
      ASSERT_FALSE(args.ok()) << c.body;
      EXPECT_TRUE(args.error().starts_with(c.text)) << args.error();
      EXPECT_NE(args.error().find(" at line 1 column "), std::string::npos) << args.error();
    }
  }
  EXPECT_EQ(*parse_call_arguments(""), Json::object());
}

TEST_F(Dispatcher, NothingTooDeepToReadBackIsStored) {
  run(json_call("save_note", Json::object({{"note", {{"id", "a"}}}})));
  run(json_call("set_layout_entry", Json::object({{"id", "a"}, {"entry", 1}})));
  const std::string notes_before = read_text(home.file("notes.json"));
  const std::string layout_before = read_text(home.file("layout.json"));
  sink.events.clear();

  // nested(n) wraps 0 in n arrays. nested(126) is 128 levels deep in the call (args, note, then
  // 126 arrays) and 129 levels in the file (file object, notes array, note, then 126 arrays). The
  // layout entry nested(128) reaches 129 levels under the layout object.
  auto nested = [](int levels) {
    Json value = 0;
    for (int i = 0; i < levels; ++i) value = Json::array({std::move(value)});
    return value;
  };
  // 128 levels in the call, which the bridge lets through, but 129 once the
  // note sits in the notes array of the file.
  std::string text = failure(
      json_call("save_note", Json::object({{"note", {{"id", "b"}, {"ink", nested(126)}}}})));
  EXPECT_EQ(text, "nesting deeper than 128 levels");
  text =
      failure(json_call("set_layout_entry", Json::object({{"id", "b"}, {"entry", nested(128)}})));
  EXPECT_EQ(text, "nesting deeper than 128 levels");

  // The rejected saves left both files byte for byte as they were and emitted no event, and the
  // stored data still reads back.
  EXPECT_EQ(read_text(home.file("notes.json")), notes_before);
  EXPECT_EQ(read_text(home.file("layout.json")), layout_before);
  EXPECT_TRUE(sink.events.empty());
  EXPECT_EQ(run(json_call("list_notes", Json::object())).kind, Answer::Kind::JsonText);
  EXPECT_EQ(run(json_call("get_layout", Json::object())).json, Json::object({{"a", 1}}));
}

TEST_F(Dispatcher, TableHoldsTheStoreCommands) {
  for (const char* name : {"list_notes", "list_notes_raw", "save_note", "save_notes", "get_note",
                           "delete_note", "get_layout", "set_layout_entry"}) {
    // command_table() is called afresh for each name, so every call must return the same set of
    // commands.
    EXPECT_TRUE(command_table().contains(name)) << name;
  }
}

}  // namespace
}  // namespace paperwick
