/*
 * Tests the autostart side of the host: reading launch flags and the command line from argv,
 * finding where the autostart entry lives, choosing which program path goes into it, escaping that
 * path for the Exec key, and writing, reading and removing the entry both directly and through the
 * dispatch command table. ConfigHome points XDG_CONFIG_HOME at a fresh temporary folder for a test
 * and puts the old value back when destroyed. Tests that touch the entry therefore work only
 * inside that folder.
 */
#include "autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dispatcher.h"
#include "test_support.h"

namespace paperwick {
namespace {

using namespace paperwick::testing;

// A fresh folder for the test, also used as XDG_CONFIG_HOME.
class ConfigHome {
 public:
  // mkdtemp fills in the XXXXXX inside the string's own buffer, which is why data() is passed. The
  // old value is saved before it is overwritten so the destructor can restore it.
  ConfigHome() {
    std::string tmpl = (fs::temp_directory_path() / "paperwick-config-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }
  // If there was no old value the variable is unset, so it is not left pointing at the folder
  // removed below. The error_code form of remove_all keeps a failed cleanup from throwing out of a
  // destructor.
  ~ConfigHome() {
    if (old_) {
      ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path entry() const { return root_ / "autostart" / "com.paperwick.app.desktop"; }

 private:
  fs::path root_;
  // Empty when XDG_CONFIG_HOME was unset at construction.
  std::optional<std::string> old_;
};

// Gives the file mode 0755 so that the PATH search in started_program_path accepts it as an
// executable.
void make_executable(const fs::path& p) {
  write_text(p, "#!/bin/sh\n");
  ::chmod(p.c_str(), 0755);
}

// Only entries after argv[0] count, and only exact matches: a lone "--new-note" is the program
// path, while "--new-notes" and "-autostart" set nothing. Other words, such as "--automation" or a
// file name, are passed over rather than refused.
TEST(LaunchFlags, ReadsTheFlagsAnywhereAfterTheProgramPath) {
  struct Case {
    std::vector<std::string> argv;
    bool new_note, autostart;
  };
  const Case cases[] = {
      {{"paperwick"}, false, false},
      {{"--new-note"}, false, false},  // the program path itself
      {{"paperwick", "--new-note"}, true, false},
      {{"paperwick", "--automation", "--autostart", "a.paperwick"}, false, true},
      {{"paperwick", "--autostart", "--new-note"}, true, true},
      {{"paperwick", "--new-notes", "-autostart"}, false, false},
  };
  for (const Case& c : cases) {
    LaunchFlags f = launch_flags(c.argv);
    EXPECT_EQ(f.new_note, c.new_note) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(f.autostart, c.autostart) << ::testing::PrintToString(c.argv);
  }
}

// Help or version anywhere wins even over an unknown option, so "-h --bogus" gives Help and
// "--bogus --version" gives Version. Otherwise the first unknown option refuses, with a message
// naming it, and a lone "-" counts as one.
TEST(CommandLine, HelpAndVersionWinUnknownOptionsAreRefusedFilesRun) {
  using A = CommandLine::Action;
  struct Case {
    std::vector<std::string> argv;
    A action;
    std::string problem;
  };
  const Case cases[] = {
      {{"paperwick"}, A::Run, ""},
      {{"paperwick", "--new-note", "--autostart", "--automation", "a.paperwick"}, A::Run, ""},
      {{"paperwick", "--help"}, A::Help, ""},
      {{"paperwick", "-h", "--bogus"}, A::Help, ""},
      {{"paperwick", "--bogus", "--version"}, A::Version, ""},
      {{"paperwick", "--new-notes", "-x"},
       A::Refuse,
       "paperwick: unknown option --new-notes (paperwick --help lists the options)"},
      {{"paperwick", "-"},
       A::Refuse,
       "paperwick: unknown option - (paperwick --help lists the options)"},
      // After "--" everything is a file's name.
      {{"paperwick", "--", "--help", "-odd.paperwick"}, A::Run, ""},
  };
  for (const Case& c : cases) {
    CommandLine line = read_command_line(c.argv);
    EXPECT_EQ(line.action, c.action) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(line.problem, c.problem) << ::testing::PrintToString(c.argv);
  }
}

// The destructor restores XDG_CONFIG_HOME after the test sets it to a relative value. A relative
// value is ignored, so the path falls back to HOME/.config.
TEST(AutostartEntryPath, AbsoluteXdgConfigHomeElseHomeConfig) {
  ConfigHome home;
  EXPECT_EQ(*autostart_entry_path(), home.entry());
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  const char* user_home = std::getenv("HOME");
  ASSERT_NE(user_home, nullptr);
  EXPECT_EQ(*autostart_entry_path(),
            fs::path(user_home) / ".config/autostart/com.paperwick.app.desktop");
}

// Builds root/current as a link to v2 and root/bin/paperwick as a link through current. The
// expected paths keep "current" instead of resolving to v2. An absolute argv0 stays as given. A
// relative one with a slash is joined to cwd and tidied by its text, so
// "./current/bin/../bin/paperwick" gives root/current/bin/paperwick. A bare name is looked up
// along PATH in order. Anything missing or not executable, and an empty argv0, gives self
// unchanged.
TEST(StartedProgramPath, KeepsTheLinksTheProgramWasStartedThrough) {
  ConfigHome dir;
  const fs::path root = dir.root();
  fs::create_directories(root / "v2/bin");
  fs::create_directories(root / "bin");
  make_executable(root / "v2/bin/paperwick");
  fs::create_directory_symlink("v2", root / "current");
  fs::create_symlink(root / "current/bin/paperwick", root / "bin/paperwick");
  write_text(root / "bin/not-executable", "");
  const std::string self = "/proc-self-exe";
  const std::string path_env = "/nowhere:" + (root / "bin").string();
  struct Case {
    std::string argv0, cwd, path_env, want;
  };
  const Case cases[] = {
      {(root / "current/bin/paperwick").string(), "/", "",
       (root / "current/bin/paperwick").string()},
      {"./current/bin/../bin/paperwick", root.string(), "",
       (root / "current/bin/paperwick").string()},
      {"paperwick", "/", path_env, (root / "bin/paperwick").string()},
      // An empty PATH entry is the working folder.
      {"paperwick", (root / "bin").string(), "/nowhere::", (root / "bin/paperwick").string()},
      {"not-executable", "/", path_env, self},
      {"missing", "/", path_env, self},
      {"./missing", root.string(), path_env, self},
      {"", "/", path_env, self},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(started_program_path(c.argv0, c.cwd, c.path_env, self), c.want)
        << c.argv0 << " in " << c.cwd;
  }
}

// A plain path is unchanged, and a space makes it quoted. Inside the quotes, each of " $ ` is
// preceded by two backslashes, and one backslash becomes four. A % is doubled even without quotes.
// Multibyte UTF-8 passes unchanged, while a newline or an invalid byte is refused.
TEST(DesktopExecArgument, QuotesAndEscapesWhatTheExecKeyReserves) {
  struct Case {
    std::string arg, want;
  };
  const Case cases[] = {
      {"/usr/bin/paperwick", "/usr/bin/paperwick"},
      {"/home/me/My Apps/paperwick", "\"/home/me/My Apps/paperwick\""},
      {"/opt/a\"b$c`d", "\"/opt/a\\\\\"b\\\\$c\\\\`d\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/100%/paperwick", "/opt/100%%/paperwick"},
      {"/opt/caf\xC3\xA9/paperwick", "/opt/caf\xC3\xA9/paperwick"},
  };
  for (const Case& c : cases) {
    auto got = desktop_exec_argument(c.arg);
    ASSERT_TRUE(got.ok()) << c.arg << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.arg;
  }
  for (const std::string& bad : {std::string("/opt/a\nb"), std::string("/opt/\xFF/paperwick")}) {
    EXPECT_FALSE(desktop_exec_argument(bad).ok()) << bad;
  }
}

// Switching off with no entry present succeeds. Switching off ignores the program path, which is
// why an empty one is accepted at the end. The absent ".tmp" file shows that the temporary file
// written on the way is gone once the entry is in place.
TEST(SetAutostart, WritesRemovesAndReadsTheEntry) {
  ConfigHome home;
  EXPECT_FALSE(*autostart_enabled(home.entry()));                              // off by default
  ASSERT_TRUE(set_autostart(home.entry(), false, "/usr/bin/paperwick").ok());  // nothing to remove

  ASSERT_TRUE(set_autostart(home.entry(), true, "/opt/my apps/paperwick").ok());
  std::string text = read_text(home.entry());
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
  EXPECT_NE(text.find("\nExec=\"/opt/my apps/paperwick\" --autostart\n"), std::string::npos)
      << text;
  EXPECT_TRUE(*autostart_enabled(home.entry()));
  EXPECT_FALSE(fs::exists(home.entry().string() + ".tmp"));

  ASSERT_TRUE(set_autostart(home.entry(), false, "").ok());
  EXPECT_FALSE(fs::exists(home.entry()));
  EXPECT_FALSE(*autostart_enabled(home.entry()));
}

// An existing entry reads as on unless its [Desktop Entry] group has Hidden=true or
// X-GNOME-Autostart-enabled=false. Spaces around "=" and a trailing carriage return are accepted.
// Keys in any other group are not read.
TEST(SetAutostart, EntriesSwitchedOffByOtherToolsReadAsOff) {
  ConfigHome home;
  struct Case {
    std::string text;
    bool enabled;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nExec=paperwick\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled = false\r\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n[Other]\nHidden=true\n", true},
  };
  for (const Case& c : cases) {
    write_text(home.entry(), c.text);
    EXPECT_EQ(*autostart_enabled(home.entry()), c.enabled) << c.text;
  }
}

TEST(SetAutostart, RefusalsWriteNothingAndSayWhy) {
  ConfigHome home;
  auto unknown = set_autostart(home.entry(), true, "");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "the program's own path is not known");
  auto bad = set_autostart(home.entry(), true, "/opt/a\nb/paperwick");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "the program's path cannot go into an autostart entry: the path holds a control "
            "character");
  // The folder not existing shows that both refusals happen before anything, even the autostart
  // folder, is created.
  EXPECT_FALSE(fs::exists(home.entry().parent_path()));

  // A file where the folder belongs.
  write_text(home.root() / "autostart", "mine");
  // A regular file where the autostart folder belongs makes the write fail. The error starts with
  // "Could not write" and the entry's path, and the file keeps its contents.
  auto blocked = set_autostart(home.entry(), true, "/usr/bin/paperwick");
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().starts_with("Could not write " + home.entry().string() + ": "))
      << blocked.error();
  EXPECT_EQ(read_text(home.root() / "autostart"), "mine");

  // A folder where the entry belongs cannot be removed as an entry.
  fs::remove(home.root() / "autostart");
  fs::create_directories(home.entry() / "inside");
  // A non-empty folder at the entry's path makes removal fail, with an error starting "Could not
  // remove".
  auto stuck = set_autostart(home.entry(), false, "/usr/bin/paperwick");
  ASSERT_FALSE(stuck.ok());
  EXPECT_TRUE(stuck.error().starts_with("Could not remove " + home.entry().string() + ": "))
      << stuck.error();
}

// get_autostart answers a JSON boolean. A non-boolean "enabled" fails with the argument-type
// message and writes nothing. The Exec line comes from context.program_path.
TEST(AutostartCommands, ThroughTheCommandTable) {
  ConfigHome home;
  HostContext context;
  context.program_path = "/usr/bin/paperwick";
  auto call = [](const std::string& name, Json args) {
    Call c;
    c.command = name;
    c.args = std::move(args);
    c.window_label = "main";
    return c;
  };
  EXPECT_EQ(dispatch(context, call("get_autostart", Json::object())).json, false);
  Answer wrong = dispatch(context, call("set_autostart", Json::object({{"enabled", "yes"}})));
  ASSERT_EQ(wrong.kind, Answer::Kind::Failure);
  EXPECT_EQ(wrong.error,
            "invalid args `enabled` for command `set_autostart`: invalid type: string \"yes\", "
            "expected a boolean");
  EXPECT_FALSE(fs::exists(home.entry()));

  EXPECT_EQ(dispatch(context, call("set_autostart", Json::object({{"enabled", true}}))).kind,
            Answer::Kind::Json);
  EXPECT_NE(read_text(home.entry()).find("\nExec=/usr/bin/paperwick --autostart\n"),
            std::string::npos);
  EXPECT_EQ(dispatch(context, call("get_autostart", Json::object())).json, true);
  dispatch(context, call("set_autostart", Json::object({{"enabled", false}})));
  EXPECT_FALSE(fs::exists(home.entry()));
}

}  // namespace
}  // namespace paperwick
