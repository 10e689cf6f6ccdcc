// The store queue with the program's own commands and a real store: saves
// that wait together are written together, every caller is answered in
// order, and the layout commands keep their place behind the note commands.
#include "store_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>

#include "dispatcher.h"
#include "store.h"
#include "test_support.h"

namespace paperwick {
namespace {

using namespace paperwick::testing;

Json note(const std::string& id, const std::string& html) {
  return Json::object({{"id", id}, {"html", html}});
}

Call call(std::string command, Json args) {
  Call c;
  c.command = std::move(command);
  c.args = std::move(args);
  c.window_label = "main";
  return c;
}

Call save(const Json& n, std::optional<std::string> source = std::nullopt) {
  Json args = Json::object({{"note", n}});
  if (source) args["source"] = *source;
  return call("save_note", std::move(args));
}

// One answer as the tests compare it: "ok", the JSON text, or the failure.
std::string text_of(const Answer& a) {
  switch (a.kind) {
    case Answer::Kind::Json:
      return a.json.is_null() ? "ok" : a.json.dump();
    case Answer::Kind::JsonText:
      return Json::parse(a.text).dump();
    case Answer::Kind::Bytes:
      return "bytes";
    case Answer::Kind::Failure:
      return "failed: " + a.error;
  }
  return "";
}

class StoreQueueTest : public ::testing::Test {
 protected:
  // Runs `calls` as the window shell does: the store queue's commands on the
  // queue, the others at once. The queue is held until every call is given,
  // as when they pile up behind a long rewrite. Gives the answers in the
  // order they came.
  std::vector<std::string> run(const std::vector<Call>& calls) {
    std::vector<std::string> answers;
    std::mutex mutex;
    {
      StoreQueue queue([this](const Call& c, Reply reply) {
        command_table().dispatch(context, c, std::move(reply));
      });
      std::promise<void> release;
      queue.post([held = release.get_future().share()] { held.wait(); });
      for (const Call& c : calls) {
        Reply reply = [&](Answer a) {
          std::lock_guard lock(mutex);
          answers.push_back(c.command + " " + text_of(a));
        };
        if (runs_on_store_queue(command_table(), c.command)) {
          queue.post(c, reply);
        } else {
          command_table().dispatch(context, c, reply);
        }
      }
      release.set_value();
    }  // the queue finishes every call before it ends
    return answers;
  }

  std::string notes_file() { return read_text(home.file("notes.json")); }

  TempDataHome home;
  std::atomic<int> rewrites{0};
  std::atomic<bool> refuse{false};
  Store store{[this](const fs::path& from, const fs::path& to) {
    if (refuse) return std::make_error_code(std::errc::no_space_on_device);
    ++rewrites;
    return system_rename(from, to);
  }};
  RecordingSink sink;
  RecordingWindows windows;
  HostContext context{&store, &sink, &windows};
};

TEST_F(StoreQueueTest, WaitingSavesAreWrittenOnceAsTheyWouldBeOneByOne) {
  struct Case {
    const char* what;
    std::vector<Call> saves;
    int rewrites;  // when they wait together
    std::vector<Json> notices;
  };
  const std::vector<Case> cases = {
      {"autosaves of one note",
       {save(note("a", "1"), "w1"), save(note("a", "12"), "w1"), save(note("a", "123"), "w1")},
       1,
       {Json::object({{"source", "w1"}, {"ids", {"a"}}})}},
      {"different notes, one source, a new one among them",
       {save(note("b", "x")), save(note("a", "y")), save(note("c", "new")), save(note("b", "z"))},
       1,
       {Json::object({{"source", ""}, {"ids", {"b", "a", "c"}}})}},
      // Each page must hear of the others' changes: sources are never joined.
      {"two sources",
       {save(note("a", "p"), "w1"), save(note("a", "q"), "w1"), save(note("b", "r"), "w2")},
       2,
       {Json::object({{"source", "w1"}, {"ids", {"a"}}}),
        Json::object({{"source", "w2"}, {"ids", {"b"}}})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Call> start = {save(note("a", "old")), save(note("b", "old"))};
    // The same saves one by one, each given after the one before is answered.
    fs::remove(home.file("notes.json"));
    for (const Call& s : start) ASSERT_EQ(text_of(dispatch(context, s)), "ok");
    for (const Call& s : c.saves) ASSERT_EQ(text_of(dispatch(context, s)), "ok");
    const std::string one_by_one = notes_file();

    fs::remove(home.file("notes.json"));
    for (const Call& s : start) ASSERT_EQ(text_of(dispatch(context, s)), "ok");
    sink.id_notices.clear();
    rewrites = 0;
    std::vector<std::string> answers = run(c.saves);
    EXPECT_EQ(answers, std::vector<std::string>(c.saves.size(), "save_note ok"));
    EXPECT_EQ(notes_file(), one_by_one);
    EXPECT_EQ(rewrites, c.rewrites);
    EXPECT_EQ(sink.id_notices, c.notices);
  }
}

TEST_F(StoreQueueTest, AFailedWriteReachesEveryWaitingCaller) {
  ASSERT_EQ(text_of(dispatch(context, save(note("a", "kept")))), "ok");
  const std::string before = notes_file();
  sink.id_notices.clear();
  refuse = true;
  std::vector<std::string> answers =
      run({save(note("a", "1")), save(note("b", "2")), save(note("a", "3"))});
  ASSERT_EQ(answers.size(), 3u);
  for (const std::string& a : answers) {
    EXPECT_TRUE(a.starts_with("save_note failed: ")) << a;
    EXPECT_EQ(a, answers[0]);
  }
  EXPECT_EQ(notes_file(), before);
  EXPECT_TRUE(sink.id_notices.empty());
}

TEST_F(StoreQueueTest, ARefusedSaveIsAnsweredAloneAndTheOthersAreWritten) {
  std::vector<std::string> answers = run({
      save(note("a", "1")),
      save(Json::object({{"html", "no id"}})),
      call("save_note", Json::object({{"note", note("b", "2")}, {"source", 7}})),
      save(note("a", "2")),
      call("get_note", Json::object({{"id", "a"}})),
      save(note("c", "3")),
  });
  EXPECT_EQ(answers, (std::vector<std::string>{
                         "save_note ok",
                         "save_note failed: note has no id",
                         "save_note failed: invalid args `source` for command `save_note`: "
                         "invalid type: integer `7`, expected a string",
                         "save_note ok",
                         R"(get_note {"html":"2","id":"a"})",
                         "save_note ok",
                     }));
  auto list = store.list_notes();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, Json::array({note("a", "2"), note("c", "3")}));
}

// A page deletes a note while a long save is still being written, then asks
// for the layout or records a window's place: the answers and the files
// follow the order the calls were given in.
TEST_F(StoreQueueTest, LayoutCommandsKeepTheirPlaceBehindNoteCommands) {
  const Json geo = Json::object({{"x", 1}, {"y", 2}, {"w", 300}, {"h", 200}, {"open", true}});
  ASSERT_EQ(text_of(dispatch(context, save(note("x", "")))), "ok");
  ASSERT_EQ(text_of(dispatch(
                context, call("set_layout_entry", Json::object({{"id", "x"}, {"entry", geo}})))),
            "ok");

  std::vector<std::string> answers = run({
      call("delete_note", Json::object({{"id", "x"}})),
      call("get_layout", Json::object()),
      save(note("y", "")),
      call("set_layout_entry", Json::object({{"id", "y"}, {"entry", geo}})),
      call("delete_note", Json::object({{"id", "y"}})),
  });
  EXPECT_EQ(answers, (std::vector<std::string>{"delete_note ok", "get_layout {}", "save_note ok",
                                               "set_layout_entry ok", "delete_note ok"}));
  // The entry recorded before the delete went with its note.
  auto layout = store.get_layout();
  ASSERT_TRUE(layout.ok());
  EXPECT_EQ(*layout, Json::object());
}

}  // namespace
}  // namespace paperwick
