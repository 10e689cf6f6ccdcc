// open_note_window's arguments (the Geo forms and their errors, the label
// rule) and which windows may use the window-shell operations.
#include <gtest/gtest.h>

#include "geo.h"
#include "quick_capture.h"

namespace paperwick {
namespace {

// FakeNoteWindows records each open_note_window request in order and returns fail_with as the
// shell's own answer, where nullopt means the window opened. An empty opened list therefore shows
// that the command rejected its arguments before asking for any window.
struct FakeNoteWindows : NoteWindows {
  struct Opened {
    std::string id;
    bool on_top;
    std::optional<Geo> geo;
  };
  std::vector<Opened> opened;
  std::optional<std::string> fail_with;
  std::optional<std::string> open_note_window(const std::string& id, bool on_top,
                                              const std::optional<Geo>& geo) override {
    opened.push_back({id, on_top, geo});
    return fail_with;
  }
};

// open turns an ArgumentError thrown by open_note_window_command into a Failure answer that
// carries its message. Argument errors and the shell's failure can then both be checked through
// Answer.kind and Answer.error.
Answer open(FakeNoteWindows& windows, Json args) {
  Call call;
  call.command = "open_note_window";
  call.args = std::move(args);
  try {
    return open_note_window_command(windows, call);
  } catch (const ArgumentError& e) {
    return Answer::fail(e.what());
  }
}

// geo may be an object with x, y, w and h, or an array in that same order. A null alwaysOnTop or
// geo counts as absent, so opened[2] has no geo.
TEST(OpenNoteWindow, GeoAsObjectOrArrayAndOptionalFlags) {
  FakeNoteWindows windows;
  EXPECT_EQ(
      open(windows, {{"id", "a"}, {"geo", {{"x", -1500}, {"y", 200}, {"w", 300}, {"h", 260}}}})
          .kind,
      Answer::Kind::Json);
  EXPECT_EQ(open(windows, {{"id", "b"}, {"geo", {10, 20, 300, 260}}, {"alwaysOnTop", true}}).kind,
            Answer::Kind::Json);
  EXPECT_EQ(open(windows, {{"id", "c"}, {"alwaysOnTop", nullptr}, {"geo", nullptr}}).kind,
            Answer::Kind::Json);
  // These are the bounds: x and y take the full int32 range, and w and h take the full uint32
  // range, including zero.
  EXPECT_EQ(
      open(windows,
           {{"id", "d"},
            {"geo", {{"x", -2147483648LL}, {"y", 2147483647}, {"w", 4294967295LL}, {"h", 0}}}})
          .kind,
      Answer::Kind::Json);
  ASSERT_EQ(windows.opened.size(), 4u);
  EXPECT_EQ(windows.opened[0].geo, (Geo{-1500, 200, 300, 260}));
  EXPECT_FALSE(windows.opened[0].on_top);
  EXPECT_EQ(windows.opened[1].geo, (Geo{10, 20, 300, 260}));
  EXPECT_TRUE(windows.opened[1].on_top);
  EXPECT_FALSE(windows.opened[2].geo.has_value());
  // -2147483648 arrives as INT32_MIN and 4294967295 as UINT32_MAX, with no wrapping.
  EXPECT_EQ(windows.opened[3].geo, (Geo{INT32_MIN, INT32_MAX, UINT32_MAX, 0}));
}

// Each case gets a fresh FakeNoteWindows, so an empty opened list proves the rejection came before
// any window request. Only the start of the error is compared, so any detail after the prefix may
// vary.
TEST(OpenNoteWindow, BadArgumentsFailBeforeAnyWindowIsMade) {
  const std::string geo_error = "invalid args `geo` for command `open_note_window`: ";
  struct Case {
    Json args;
    std::string error_prefix;
  };
  // In order, the cases are: a fractional w, a negative w, an x one past INT32_MAX, a missing h, a
  // three-element array, a string element, a string geo, a non-bool alwaysOnTop, a numeric id and
  // no id at all.
  const Case cases[] = {
      {{{"id", "a"}, {"geo", {{"x", 1}, {"y", 2}, {"w", 2.5}, {"h", 3}}}}, geo_error + "field `w`"},
      {{{"id", "a"}, {"geo", {{"x", 1}, {"y", 2}, {"w", -1}, {"h", 3}}}}, geo_error + "field `w`"},
      {{{"id", "a"}, {"geo", {2147483648LL, 0, 1, 1}}}, geo_error + "field `x`"},
      {{{"id", "a"}, {"geo", {{"x", 1}, {"y", 2}, {"w", 3}}}}, geo_error + "missing field `h`"},
      {{{"id", "a"}, {"geo", {1, 2, 3}}}, geo_error + "invalid length 3"},
      {{{"id", "a"}, {"geo", {1, 2, "3", 4}}}, geo_error + "field `w`: invalid type: string"},
      {{{"id", "a"}, {"geo", "10,20"}}, geo_error + "invalid type"},
      {{{"id", "a"}, {"alwaysOnTop", "yes"}},
       "invalid args `alwaysOnTop` for command `open_note_window`: invalid type"},
      {{{"id", 7}}, "invalid args `id` for command `open_note_window`: invalid type"},
      {Json::object(), "command open_note_window missing required key id"},
  };
  for (const Case& c : cases) {
    FakeNoteWindows windows;
    Answer a = open(windows, c.args);
    ASSERT_EQ(a.kind, Answer::Kind::Failure) << c.args.dump();
    EXPECT_EQ(a.error.substr(0, c.error_prefix.size()), c.error_prefix) << a.error;
    EXPECT_TRUE(windows.opened.empty()) << c.args.dump();
  }
}

// The command accepts ids with punctuation, spaces and non-ASCII UTF-8. When fail_with is set, its
// text becomes the Failure error word for word.
TEST(OpenNoteWindow, UsableIdsAndTheShellsOwnFailure) {
  FakeNoteWindows windows;
  EXPECT_EQ(open(windows, {{"id", "n1765432100000000000"}}).kind, Answer::Kind::Json);
  for (const char* id : {"Ab-9/_:x", "has space", "caf\xC3\xA9"})
    EXPECT_EQ(open(windows, {{"id", id}}).kind, Answer::Kind::Json) << id;
  windows.fail_with = "the window could not be created";
  Answer a = open(windows, {{"id", "x"}});
  EXPECT_EQ(a.kind, Answer::Kind::Failure);
  EXPECT_EQ(a.error, "the window could not be created");

  // A call that carries bytes instead of Json args throws ArgumentError. The test calls the
  // command directly rather than through open(), which would catch the throw.
  Call bytes_call;
  bytes_call.command = "open_note_window";
  bytes_call.bytes = {1, 2};
  EXPECT_THROW(open_note_window_command(windows, bytes_call), ArgumentError);
}

// An id made only of letters and digits of any script, plus "-", "/", "_" and ":", is kept as
// "note-" + id. Any other id becomes "note-~" followed by lowercase hex of every byte, so "a b"
// gives 61 20 62 and the label "note-~612062". "~" is not a plain character, so "~61" is itself
// spelled out and can never meet the spelled-out form of "a". The page percent-encodes the id with
// uppercase hex, and every label passes shell_access_allowed.
TEST(NoteWindowLabel, EveryIdHasItsOwnLabelAndPage) {
  struct Case {
    std::string id;
    std::string label;
    std::string page;
  };
  const Case cases[] = {
      {"n1765432100000000000", "note-n1765432100000000000", "index.html?note=n1765432100000000000"},
      {"Ab-9/_:x", "note-Ab-9/_:x", "index.html?note=Ab-9%2F_%3Ax"},
      // Letters and digits of any script.
      {"caf\xC3\xA9", "note-caf\xC3\xA9", "index.html?note=caf%C3%A9"},
      {"\xE6\x97\xA5\xE8\xA8\x98\xD9\xA3", "note-\xE6\x97\xA5\xE8\xA8\x98\xD9\xA3",
       "index.html?note=%E6%97%A5%E8%A8%98%D9%A3"},
      // Anything else is spelled out, and can never meet a plain label.
      {"a b", "note-~612062", "index.html?note=a%20b"},
      {"a&note=b#c", "note-~61266e6f74653d622363", "index.html?note=a%26note%3Db%23c"},
      {"~61", "note-~7e3631", "index.html?note=~61"},
      {"\xF0\x9F\x93\x9D", "note-~f09f939d", "index.html?note=%F0%9F%93%9D"},
      {"bad\xFF", "note-~626164ff", "index.html?note=bad%FF"},
      {"", "note-", "index.html?note="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(note_window_label(c.id), c.label) << c.id;
    EXPECT_EQ(note_window_page(c.id), c.page) << c.id;
    EXPECT_TRUE(shell_access_allowed(note_window_label(c.id))) << c.id;
  }
}

// Shell access goes only to the exact label "main" or to any label that begins with "note-", even
// with nothing after the dash. The match is case-sensitive and anchored at the start.
TEST(ShellAccess, OnlyTheBoardAndNoteWindows) {
  for (const char* allowed : {"main", "note-abc", "note-"})
    EXPECT_TRUE(shell_access_allowed(allowed));
  for (const char* refused : {"", "mainx", "Main", "notes", "note", "other-note-1"})
    EXPECT_FALSE(shell_access_allowed(refused)) << refused;
}

// The first argument becomes the id after "n", and the second becomes both createdAt and
// updatedAt. The dump lists keys alphabetically, and negative inputs are clamped to 0.
TEST(QuickCapture, MakesAnEmptySunNote) {
  Json note = make_quick_capture_note(1765432100123456789LL, 1765432100123LL);
  EXPECT_EQ(note.dump(),
            R"({"checklist":[],"collapsed":false,"color":"sun","createdAt":1765432100123,)"
            R"("html":"","id":"n1765432100123456789","pinned":false,"strokes":[],"tags":[],)"
            R"("updatedAt":1765432100123})");
  Json before_epoch = make_quick_capture_note(-5, -1);
  EXPECT_EQ(before_epoch["id"], "n0");
  EXPECT_EQ(before_epoch["createdAt"], 0);

  // Two notes made back to back must still get different ids.
  Json a = make_quick_capture_note_now();
  Json b = make_quick_capture_note_now();
  EXPECT_NE(a["id"], b["id"]);
}

// press returns true only on the first press after construction or after release. A held key's
// auto-repeat therefore makes one note.
TEST(QuickCapture, AHeldKeyFiresOnce) {
  PressLatch latch;
  EXPECT_TRUE(latch.press());
  EXPECT_FALSE(latch.press());  // auto-repeat
  EXPECT_FALSE(latch.press());
  latch.release();
  EXPECT_TRUE(latch.press());
}

}  // namespace
}  // namespace paperwick
