// The file-open queue: which command-line arguments are taken, how second
// starts' relative paths are resolved, and that every path reaches exactly one
// taker.
#include "pending_open.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace paperwick {
namespace {

namespace fs = std::filesystem;

// Keeps every emitted event and its payload in call order, with no lock, so a test run on one
// thread can check which events a call produced and how many.
struct RecordingSink : EventSink {
  std::vector<std::pair<std::string, Json>> events;
  void emit(const std::string& event, const Json& payload) override {
    events.emplace_back(event, payload);
  }
};

// Makes a fresh, uniquely named folder under the system temp folder and removes it with everything
// inside when the test ends, so files from one test never meet another's.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "paperwick-open-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place, which is why the template is a mutable
    // std::string whose data() is passed.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  fs::path touch(const std::string& name) const {
    // One byte is written so the name exists as a regular file. The full path is returned for
    // building inputs and expected outputs.
    std::ofstream(path_ / name) << "x";
    return path_ / name;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(LaunchArguments, DropProgramPathAndOptionsKeepRelativePaths) {
  EXPECT_EQ(
      launch_candidates({"/usr/bin/paperwick", "--flag", "notes.PAPERWICK", "readme.txt", "-x"}),
      (std::vector<std::string>{"notes.PAPERWICK", "readme.txt"}));
  EXPECT_TRUE(launch_candidates({"/usr/bin/paperwick"}).empty());
  EXPECT_TRUE(launch_candidates({}).empty());
}

// Relative arguments are joined onto the folder the second start ran in, without doubling a
// trailing slash ("/home/me/" + "a.paperwick" gives "/home/me/a.paperwick"). Absolute ones pass
// unchanged and options are dropped.
TEST(SecondStartArguments, RelativePathsJoinTheSecondStartsFolder) {
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"paperwick", "sub/a.paperwick"}, "/home/me/Desktop", {"/home/me/Desktop/sub/a.paperwick"}},
      {{"paperwick", "a.paperwick"}, "/home/me/", {"/home/me/a.paperwick"}},
      {{"paperwick", "/abs/b.paperwick", "--new-window"}, "/home/me", {"/abs/b.paperwick"}},
      {{"paperwick"}, "/home/me", {}},
      // Bytes that are not UTF-8 become U+FFFD rather than breaking the event's JSON.
      {{"paperwick", "bad\xff.paperwick"}, "/t", {"/t/bad\xEF\xBF\xBD.paperwick"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(second_start_candidates(c.argv, c.cwd), c.want) << c.cwd;
  }
}

TEST(Utf8Lossy, ReplacesEachBrokenSequenceOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x9D", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x9D"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},              // truncated sequence: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8_lossy(in), want);
}

// Kept: existing regular files, reached directly or through a symlink, whose extension is
// paperwick in any letter case. The link stays under its own name, not its target. Dropped: the
// text file, the folder, the missing file, the dangling link and the empty string. Input order is
// kept: upper, link, lower.
TEST(AcceptedPaths, KeepsExistingExchangeFilesInOrder) {
  TempDir dir;
  fs::path lower = dir.touch("a.paperwick");
  fs::path upper = dir.touch("B.PaperWick");
  dir.touch("readme.txt");
  fs::create_directory(dir.path() / "folder.paperwick");
  fs::create_symlink(lower, dir.path() / "link.paperwick");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling.paperwick");

  std::vector<std::string> in = {
      upper.string(),
      (dir.path() / "readme.txt").string(),
      (dir.path() / "folder.paperwick").string(),
      (dir.path() / "missing.paperwick").string(),
      (dir.path() / "dangling.paperwick").string(),
      (dir.path() / "link.paperwick").string(),
      lower.string(),
      "",
  };
  EXPECT_EQ(accepted_paths(in),
            (std::vector<std::string>{upper.string(), (dir.path() / "link.paperwick").string(),
                                      lower.string()}));
}

TEST(HandleOpenPaths, QueuesAnnouncesAndRaisesOnlyWhenSomethingIsAccepted) {
  TempDir dir;
  fs::path file = dir.touch("x.paperwick");
  PendingOpen pending;
  RecordingSink sink;
  int raised = 0;
  auto raise = [&] { ++raised; };

  // Neither an empty list nor a list with nothing acceptable may announce, raise or queue
  // anything. "nope.paperwick" is relative to a folder where it does not exist.
  handleOpenPaths(pending, sink, raise, {});
  handleOpenPaths(pending, sink, raise, {(dir.path() / "readme.txt").string(), "nope.paperwick"});
  EXPECT_TRUE(sink.events.empty());
  EXPECT_EQ(raised, 0);
  EXPECT_TRUE(pending.take().empty());

  // Only the accepted path appears, both in the one "app-open-path" payload and in the queue. The
  // raise callback runs once per accepted batch.
  handleOpenPaths(pending, sink, raise, {"other.txt", file.string()});
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "app-open-path");
  EXPECT_EQ(sink.events[0].second, Json::array({file.string()}));
  EXPECT_EQ(raised, 1);
  EXPECT_EQ(pending.take(), std::vector<std::string>{file.string()});
  // take drains the queue, so a second take straight after finds it empty.
  EXPECT_TRUE(pending.take().empty());
}

TEST(HandleOpenPaths, RelativeFirstStartPathStaysRelative) {
  TempDir dir;
  dir.touch("notes.PAPERWICK");
  fs::path old = fs::current_path();
  // The working folder is switched so that the relative "notes.PAPERWICK" names an existing file
  // when it is checked.
  fs::current_path(dir.path());
  PendingOpen pending;
  RecordingSink sink;
  // A null raise callback is passed, and accepting a path must still work.
  handleOpenPaths(pending, sink, nullptr,
                  launch_candidates({"paperwick", "--flag", "notes.PAPERWICK", "readme.txt"}));
  // The old folder is restored before the temp folder is removed at the end of the test, so later
  // tests don't run inside a deleted folder.
  fs::current_path(old);
  // The queued path stays exactly as given, relative, rather than being made absolute.
  EXPECT_EQ(pending.take(), std::vector<std::string>{"notes.PAPERWICK"});
}

TEST(PendingOpen, EveryPathReachesExactlyOneTaker) {
  PendingOpen pending;
  // Four writers each append 500 distinct paths ("w/i"), 2000 in all, while one taker drains the
  // queue at the same time.
  constexpr int kWriters = 4, kPerWriter = 500;
  std::vector<std::string> taken;
  std::atomic<bool> done{false};
  std::thread taker([&] {
    while (!done) {
      auto batch = pending.take();
      taken.insert(taken.end(), batch.begin(), batch.end());
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i)
        pending.append({std::to_string(w) + "/" + std::to_string(i)});
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  taker.join();
  // Appends that land after the taker's last pass are collected here. Then a count of 2000 shows
  // nothing was lost, and an equally large set shows nothing was taken twice.
  auto rest = pending.take();
  taken.insert(taken.end(), rest.begin(), rest.end());
  std::set<std::string> unique(taken.begin(), taken.end());
  EXPECT_EQ(taken.size(), static_cast<std::size_t>(kWriters * kPerWriter));
  EXPECT_EQ(unique.size(), taken.size());
}

}  // namespace
}  // namespace paperwick
