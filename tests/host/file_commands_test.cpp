// read_file_bytes and write_file_bytes: limits, the x-path decoding, the
// failure texts, and that a failed write loses nothing.
#include "file_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace paperwick {
namespace {

namespace fs = std::filesystem;

// A fixture that gives each test a fresh directory under the system temp folder and removes it,
// with all its contents, afterwards. Its helpers build paths inside the directory, read a file
// back whole and list the directory's entries.
class FileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "paperwick-files-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so it is given the
    // string's own writable buffer.
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failing cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Builds a call shaped like a raw-bytes request: the target path only in the x-path header, the
  // body as bytes and no JSON args.
  static Call raw_call(const std::string& x_path, const std::string& body) {
    Call call;
    call.command = "write_file_bytes";
    call.headers["x-path"] = x_path;
    call.bytes.assign(body.begin(), body.end());
    return call;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    // Sorting makes comparisons against an expected listing independent of directory iteration
    // order.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(FileCommands, ReadsWholeFilesUpToTheLimit) {
  std::string bytes("PK\x03\x04\0\xff", 6);
  std::ofstream(path("a.paperwick"), std::ios::binary) << bytes;
  Answer a = read_file_bytes(path("a.paperwick"));
  ASSERT_EQ(a.kind, Answer::Kind::Bytes);
  EXPECT_EQ(std::string(a.bytes.begin(), a.bytes.end()), bytes);

  // Sparse files: the size is what counts, no need to write 50 MiB.
  fs::resize_file((std::ofstream(path("edge")), path("edge")), kMaxExchangeFileBytes);
  // A file of exactly kMaxExchangeFileBytes is still read in full; the next case, one byte larger,
  // is refused.
  Answer edge = read_file_bytes(path("edge"));
  ASSERT_EQ(edge.kind, Answer::Kind::Bytes);
  EXPECT_EQ(edge.bytes.size(), kMaxExchangeFileBytes);

  // The comma expression first creates an empty file through the temporary ofstream, then hands
  // the path to resize_file.
  fs::resize_file((std::ofstream(path("big")), path("big")), kMaxExchangeFileBytes + 1);
  Answer big = read_file_bytes(path("big"));
  ASSERT_EQ(big.kind, Answer::Kind::Failure);
  EXPECT_EQ(big.error, "This file is too big to be a Paperwick file.");
}

TEST_F(FileCommands, ReadFailuresNameThePathAndTheSystemError) {
  fs::create_directory(path("folder"));
  // Each expected text is the system's message followed by the error number in parentheses, placed
  // after "Could not read <path>: ".
  const std::pair<std::string, std::string> cases[] = {
      {path("missing.paperwick"), "No such file or directory (os error 2)"},
      {path("folder"), "Is a directory (os error 21)"},
  };
  for (const auto& [p, why] : cases) {
    Answer a = read_file_bytes(p);
    ASSERT_EQ(a.kind, Answer::Kind::Failure);
    EXPECT_EQ(a.error, "Could not read " + p + ": " + why);
  }
  Call call;
  call.command = "read_file_bytes";
  // A path argument that is not a string makes the command wrapper throw ArgumentError instead of
  // returning a Failure answer.
  call.args = Json{{"path", 5}};
  EXPECT_THROW(read_file_bytes_command(call), ArgumentError);
}

// %XX with two hex digits of either case becomes that byte; a % without two hex digits after it
// stays literal, as the 100%zz, a%2 and lone % cases show. A decoded byte that is not valid UTF-8
// is replaced by a fixed three-byte sequence rather than refused.
TEST(DecodeXPath, PercentEscapesBecomeBytesAndEverythingElseStays) {
  const std::pair<std::string, std::string> cases[] = {
      {"C%3A%5Ctmp%5Cx%20y.paperwick", "C:\\tmp\\x y.paperwick"},
      {"/tmp/100%zz.paperwick", "/tmp/100%zz.paperwick"},
      {"/tmp/a%2", "/tmp/a%2"},
      {"/tmp/%", "/tmp/%"},
      {"%2f%2F", "//"},
      {"/tmp/%e2%82%AC.paperwick", "/tmp/\xE2\x82\xAC.paperwick"},
      {"/tmp/%ff.paperwick", "/tmp/\xEF\xBF\xBD.paperwick"},
      {"a\tb", "a\tb"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    auto got = decode_x_path(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // Raw input is refused when it holds a line break, a byte above 0x7f or byte 0x7f itself; a raw
  // tab passes.
  for (std::string bad : {std::string("a\nb"), std::string("caf\xC3\xA9"), std::string("\x7f")}) {
    EXPECT_FALSE(decode_x_path(bad).has_value());
  }
}

TEST_F(FileCommands, WritesAndReplacesWholeFiles) {
  std::string target = path("out file.paperwick");
  // The space in the target name reaches write_file_bytes only through its %20 escape in the
  // header.
  std::string encoded = (dir_ / "out%20file.paperwick").string();
  ASSERT_EQ(write_file_bytes(raw_call(encoded, "first version")).kind, Answer::Kind::Json);
  EXPECT_EQ(slurp(target), "first version");
  ::chmod(target.c_str(), 0640);
  // The mode set by chmod must survive the replacement: after the second write the file must still
  // be 0640, owner read and write plus group read.
  ASSERT_EQ(write_file_bytes(raw_call(encoded, "v2")).kind, Answer::Kind::Json);
  EXPECT_EQ(slurp(target), "v2");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // No temporary file stays behind.
  EXPECT_EQ(entries(), std::vector<std::string>{"out file.paperwick"});
}

TEST_F(FileCommands, WritingThroughALinkKeepsTheLink) {
  std::ofstream(path("real.paperwick")) << "old";
  fs::create_symlink(path("real.paperwick"), path("link.paperwick"));
  // Writing through a symlink must leave the link in place and change only the file it points to.
  ASSERT_EQ(write_file_bytes(raw_call(path("link.paperwick"), "new")).kind, Answer::Kind::Json);
  EXPECT_TRUE(fs::is_symlink(path("link.paperwick")));
  EXPECT_EQ(slurp(path("real.paperwick")), "new");
}

TEST_F(FileCommands, RefusedWritesChangeNothing) {
  std::ofstream(path("keep.paperwick")) << "precious";
  fs::create_directory(path("folder.paperwick"));

  Call json_call;
  json_call.command = "write_file_bytes";
  json_call.args = Json{{"path", path("keep.paperwick")}};
  json_call.headers["x-path"] = path("keep.paperwick");
  // A call that carries JSON args instead of bytes is refused, even though its header names a
  // valid path.
  EXPECT_EQ(write_file_bytes(json_call).error, "expected raw bytes");

  Call no_header = raw_call("", "x");
  no_header.headers.clear();
  EXPECT_EQ(write_file_bytes(no_header).error, "missing path");
  // A header value ending in a line break fails decoding and so counts as a missing path.
  EXPECT_EQ(write_file_bytes(raw_call(path("keep.paperwick") + "\n", "x")).error, "missing path");

  std::string no_folder = path("nowhere/x.paperwick");
  EXPECT_EQ(write_file_bytes(raw_call(no_folder, "x")).error,
            "Could not write " + no_folder + ": No such file or directory (os error 2)");
  EXPECT_EQ(write_file_bytes(raw_call(path("folder.paperwick"), "x")).error,
            "Could not write " + path("folder.paperwick") + ": Is a directory (os error 21)");
  // An empty header decodes to an empty path. That path reaches the file system and fails there,
  // so nothing appears between "write" and the colon.
  EXPECT_EQ(write_file_bytes(raw_call("", "x")).error,
            "Could not write : No such file or directory (os error 2)");

  // After every refusal the existing file keeps its content, and no new entries, such as a
  // temporary file, are left in the directory.
  EXPECT_EQ(slurp(path("keep.paperwick")), "precious");
  EXPECT_EQ(entries(), (std::vector<std::string>{"folder.paperwick", "keep.paperwick"}));
}

}  // namespace
}  // namespace paperwick
