/*
 * Tests the data-folder lookup and the file helpers built on it. data_file_path resolves the app
 * folder under an absolute XDG_DATA_HOME, or under ~/.local/share otherwise, and creates it.
 * write_json_atomic writes through a temporary sibling and then renames it over the target.
 * read_existing_file tells a missing file apart from one it has read. TempDataHome gives each test
 * a private root, and ScopedEnv changes single environment variables for one scope and restores
 * them when that scope ends.
 */
#include "data_files.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace paperwick {
namespace {

using namespace paperwick::testing;

// Sets (or unsets, with nullptr) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is saved before the change so the destructor can put it back. Only the pointer
  // to the name is kept, so the name must outlive the object.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty old_ means the variable was unset before, so it is unset again rather than set to
    // an empty string.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataFilePath, UsesAbsoluteXdgDataHomeElseHome) {
  TempDataHome home;
  auto p = data_file_path("notes.json");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(*p, home.root() / "com.paperwick.app" / "notes.json");
  EXPECT_TRUE(fs::is_directory(home.folder()));

  // Unset, empty or relative XDG_DATA_HOME falls back to ~/.local/share,
  // creating the missing parents.
  ScopedEnv home_env("HOME", home.root().c_str());
  // nullptr unsets the variable and "" sets it empty. All three values must fall back to the
  // folder under HOME.
  for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/data"}) {
    ScopedEnv env("XDG_DATA_HOME", xdg);
    auto q = data_file_path("layout.json");
    ASSERT_TRUE(q.ok()) << q.error();
    EXPECT_EQ(*q, home.root() / ".local/share/com.paperwick.app/layout.json");
  }
  EXPECT_TRUE(fs::is_directory(home.root() / ".local/share/com.paperwick.app"));
  // A relative XDG_DATA_HOME must not be used as a path under the working directory.
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));
}

TEST(DataFilePath, FailsWhenTheFolderCannotBeMade) {
  TempDataHome home;
  // A plain file where the folder should be makes the folder impossible to create.
  write_text(home.root() / "com.paperwick.app", "x");
  auto p = data_file_path("notes.json");
  ASSERT_FALSE(p.ok());
  EXPECT_FALSE(p.error().empty());

  fs::remove(home.root() / "com.paperwick.app");
  // With read and execute only, the root can be searched but nothing can be created inside it.
  fs::permissions(home.root(), fs::perms::owner_read | fs::perms::owner_exec);
  // Permission bits do not stop root, so the second check runs only when writing is really
  // refused.
  if (::access(home.root().c_str(), W_OK) != 0) {  // not when running as root
    auto q = data_file_path("notes.json");
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error(), "Permission denied");
  }
}

TEST(WriteJsonAtomic, WritesReplacesAndLeavesNoTemporary) {
  TempDataHome home;
  fs::path target = *data_file_path("layout.json");
  EXPECT_EQ(temporary_sibling(target), home.file("layout.json.tmp"));
  // A temporary sibling left by an earlier failure is simply overwritten.
  write_text(home.file("layout.json.tmp"), std::string(10000, 'x'));
  ASSERT_TRUE(write_json_atomic(target, Json::object({{"b", 1}, {"a", "\xC3\xA9"}})).ok());
  // Keys come out sorted with a two-space indent and no trailing newline, and the UTF-8 é stays as
  // raw bytes rather than an escape.
  EXPECT_EQ(read_text(target), "{\n  \"a\": \"\xC3\xA9\",\n  \"b\": 1\n}");
  EXPECT_FALSE(fs::exists(home.file("layout.json.tmp")));
  ASSERT_TRUE(write_json_atomic(target, Json::array()).ok());
  EXPECT_EQ(read_text(target), "[]");
}

TEST(WriteJsonAtomic, FailuresLeaveTheTargetAsItWas) {
  TempDataHome home;
  fs::path target = *data_file_path("notes.json");
  write_text(target, "old");

  // A value the writer refuses: nothing is written at all.
  auto bad = write_json_atomic(target, Json("\xFF"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(read_text(target), "old");
  EXPECT_FALSE(fs::exists(home.file("notes.json.tmp")));

  // The rename fails: the new content waits in the temporary sibling.
  auto refused = write_json_atomic(target, Json::object({{"new", true}}),
                                   [](const fs::path&, const fs::path&) {
                                     return std::make_error_code(std::errc::permission_denied);
                                   });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Permission denied");
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(read_text(home.file("notes.json.tmp")), "{\n  \"new\": true\n}");
}

TEST(ReadExistingFile, MissingIsNotAnError) {
  TempDataHome home;
  auto missing = read_existing_file(home.root() / "nothing.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->exists);
  // 300000 bytes with a zero byte inside show that the read is cut neither at a buffer boundary
  // nor at a NUL.
  std::string big(300000, 'a');
  big[123456] = '\0';
  write_text(home.root() / "big", big);
  auto read = read_existing_file(home.root() / "big");
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->exists);
  EXPECT_EQ(read->text(), big);
}

}  // namespace
}  // namespace paperwick
