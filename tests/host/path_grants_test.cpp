// Which files page script may read and write through the file commands: only
// those the user handed over in this run (dialogs, command lines).
#include "path_grants.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pending_open.h"
#include "test_support.h"

namespace paperwick {
namespace {

namespace fs = std::filesystem;
using namespace paperwick::testing;

// A relative path is joined to cwd, while an absolute path ignores cwd. Empty and "." parts and
// any trailing slash are dropped, but ".." is kept, and "/" stays "/".
TEST(GrantKey, PathsAreComparedAbsoluteWithoutEmptyOrDotParts) {
  struct Case {
    std::string path, cwd, key;
  };
  const Case cases[] = {
      {"a.paperwick", "/home/me", "/home/me/a.paperwick"},
      {"./sub//a.paperwick", "/home/me/", "/home/me/sub/a.paperwick"},
      {"/tmp/./x/", "/ignored", "/tmp/x"},
      // ".." depends on links on the way, so it is never folded away.
      {"../x.paperwick", "/home/me", "/home/me/../x.paperwick"},
      {"/", "/w", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(grant_key(c.path, c.cwd), c.key) << c.path;
}

// Each test gets its own mkdtemp directory holding three files whose contents are their own names,
// so slurp can tell whether a refused write changed one. TearDown removes the directory and
// ignores any error.
class Grants : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "paperwick-grants-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    for (const char* name : {"chosen.paperwick", "handed.paperwick", "other.paperwick"})
      std::ofstream(dir_ / name) << name;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // read passes the path in Json args. write passes it in the x-path header and sends the body as
  // raw bytes, because the two commands take their path in different ways.
  Answer read(const std::string& p) {
    Call call;
    call.command = "read_file_bytes";
    call.args = Json::object({{"path", p}});
    return dispatch(context, call);
  }
  Answer write(const std::string& header, const std::string& body) {
    Call call;
    call.command = "write_file_bytes";
    call.headers["x-path"] = header;
    call.bytes.assign(body.begin(), body.end());
    return dispatch(context, call);
  }

  fs::path dir_;
  PathGrants grants;
  RecordingSink sink;
  // Only the sink and the grants are set here. WithoutGrantsNothingIsReadOrWritten clears
  // context.grants to test the case with no grants.
  HostContext context{nullptr, &sink, nullptr, nullptr, nullptr, &grants};
};

// An open dialog's choice and a command-line path grant reading, but a save dialog's choice does
// not. Normalisation lets the "//./" spelling match, but the kept ".." means
// "sub/../chosen.paperwick" does not.
TEST_F(Grants, ReadsOnlyWhatADialogOrACommandLineHandedOver) {
  grants.record_dialog_choice("dialog_open", Answer::ok(path("chosen.paperwick")));
  PendingOpen pending;
  handleOpenPaths(pending, sink, nullptr, {path("handed.paperwick")}, &grants);
  grants.record_dialog_choice("dialog_save", Answer::ok(path("other.paperwick")));

  struct Case {
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {path("chosen.paperwick"), true},
      {path("handed.paperwick"), true},
      {dir_.string() + "//./handed.paperwick", true},
      // Chosen for saving only.
      {path("other.paperwick"), false},
      {"/etc/passwd", false},
      {path("sub/../chosen.paperwick"), false},
      {"", false},
  };
  for (const Case& c : cases) {
    Answer a = read(c.path);
    if (c.allowed) {
      ASSERT_EQ(a.kind, Answer::Kind::Bytes) << c.path << ": " << a.error;
    } else {
      ASSERT_EQ(a.kind, Answer::Kind::Failure) << c.path;
      EXPECT_EQ(a.error, "Could not read " + c.path +
                             ": Paperwick opens only files you chose or opened with it.");
    }
  }
  // A refusal says nothing about whether the file exists.
  EXPECT_EQ(read(path("missing")).error,
            "Could not read " + path("missing") +
                ": Paperwick opens only files you chose or opened with it.");
}

// Relative command-line paths are keyed against the working directory at the time they are handed
// over. The original directory is restored at the end so later tests are unaffected.
TEST_F(Grants, RelativeCommandLinePathsStayReadableBothWays) {
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  PendingOpen pending;
  handleOpenPaths(pending, sink, nullptr, {"handed.paperwick", "readme.txt"}, &grants);
  EXPECT_EQ(read("handed.paperwick").kind, Answer::Kind::Bytes);
  EXPECT_EQ(read(path("handed.paperwick")).kind, Answer::Kind::Bytes);
  // Not accepted, so not handed over.
  EXPECT_EQ(read("readme.txt").kind, Answer::Kind::Failure);
  fs::current_path(old);
}

// A save dialog's choice grants writing. A name without the extension grants both that name and
// name + ".paperwick", so path("typed.paperwick") is written as well as path("typed").
TEST_F(Grants, WritesOnlyWhereTheSaveDialogChose) {
  grants.record_dialog_choice("dialog_save", Answer::ok(path("export.paperwick")));
  // A name typed without the extension: the export adds it.
  grants.record_dialog_choice("dialog_save", Answer::ok(path("typed")));
  grants.record_dialog_choice("dialog_open", Answer::ok(path("chosen.paperwick")));
  // Cancelled dialogs, failures and other commands grant nothing.
  grants.record_dialog_choice("dialog_save", Answer::ok(nullptr));
  grants.record_dialog_choice("dialog_save", Answer::fail(path("failed.paperwick")));
  grants.record_dialog_choice("dialog_message", Answer::ok(path("message.paperwick")));

  struct Case {
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {path("export.paperwick"), true},
      {path("typed.paperwick"), true},
      {path("typed"), true},
      {path("chosen.paperwick"), false},
      {path("failed.paperwick"), false},
      {path("message.paperwick"), false},
      {dir_.string() + "/.bashrc", false},
  };
  for (const Case& c : cases) {
    Answer a = write(c.path, "new");
    if (c.allowed) {
      EXPECT_EQ(a.kind, Answer::Kind::Json) << c.path << ": " << a.error;
      EXPECT_EQ(slurp(c.path), "new");
    } else {
      EXPECT_EQ(a.error, "Could not write " + c.path +
                             ": Paperwick saves only to files you chose in its save dialog.");
    }
  }
  // Refused writes leave files as they were, and create none.
  EXPECT_EQ(slurp(path("chosen.paperwick")), "chosen.paperwick");
  EXPECT_FALSE(fs::exists(path("failed.paperwick")));
  EXPECT_FALSE(fs::exists(dir_ / ".bashrc"));

  // The header is decoded before the check; shape errors still come first.
  EXPECT_EQ(write("%2F" + path("export.paperwick").substr(1), "encoded").kind, Answer::Kind::Json);
  EXPECT_EQ(slurp(path("export.paperwick")), "encoded");
  Call json;
  json.command = "write_file_bytes";
  json.args = Json::object({{"path", path("export.paperwick")}});
  // A Json-args call fails with "expected raw bytes", and a call with no header fails with
  // "missing path".
  EXPECT_EQ(dispatch(context, json).error, "expected raw bytes");
  Call bare;
  bare.command = "write_file_bytes";
  EXPECT_EQ(dispatch(context, bare).error, "missing path");
}

// With a null grants pointer, every read and write is refused and the file keeps its contents.
TEST_F(Grants, WithoutGrantsNothingIsReadOrWritten) {
  context.grants = nullptr;
  EXPECT_EQ(read(path("chosen.paperwick")).kind, Answer::Kind::Failure);
  EXPECT_EQ(write(path("chosen.paperwick"), "x").kind, Answer::Kind::Failure);
  EXPECT_EQ(slurp(path("chosen.paperwick")), "chosen.paperwick");
}

}  // namespace
}  // namespace paperwick
