// Unpacking and installing a per-user bundle, and the updater's whole run
// against a loopback server: whatever goes wrong, the installed program stays
// as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fetch.h"
#include "install.h"
#include "signed_release.h"
#include "test_support.h"
#include "unpack.h"
#include "update_support.h"
#include "updater.h"

namespace paperwick::update {
namespace {

namespace fs = std::filesystem;
using paperwick::testing::bundle_entries;
using paperwick::testing::LoopbackServer;
using paperwick::testing::make_tar_gz;
using paperwick::testing::read_text;
using paperwick::testing::TarEntry;
using paperwick::testing::TempDataHome;
using paperwick::testing::TestKey;
using paperwick::testing::write_text;

// Every name under `dir`, links included, sorted.
std::vector<std::string> tree(const fs::path& dir) {
  // Passing an error_code means a missing `dir` ends the walk at once rather than throwing, so a
  // folder that does not exist gives an empty list.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); ++it) {
    // Names are relative to `dir`, so expected lists stay the same whatever temporary root a test
    // runs in.
    std::string name = it->path().lexically_relative(dir).string();
    // The iterator does not descend into linked folders by default, so a link appears once, as
    // "name -> target", and its contents are not listed.
    if (it->is_symlink()) name += " -> " + fs::read_symlink(it->path()).string();
    out.push_back(name);
  }
  // Directory iteration order is unspecified; sorting makes the result comparable with a fixed
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

// The entries with a file of random bytes, which gzip cannot shrink: an
// archive cut in half then ends inside that file's data.
std::vector<TarEntry> with_noise(std::vector<TarEntry> entries) {
  // 64 KiB of random data stays about that large after gzip, so half the archive's size falls
  // inside it.
  std::string noise(64 * 1024, '\0');
  randombytes_buf(noise.data(), noise.size());
  // The first entry of bundle_entries is the top folder, so the noise file stays under it and the
  // archive still has a single top folder.
  entries.push_back({entries.front().name + "/share/noise", AE_IFREG, noise});
  return entries;
}

// bundle_entries lists no folder entries for share or share/applications, yet both appear below:
// the unpacker creates missing parent folders itself, and it drops the top folder name from every
// path.
TEST(UpdateUnpack, UnpacksTheTreeUnderItsTopFolder) {
  TempDataHome tmp;
  auto entries = bundle_entries();
  // The link's target does not exist in the archive; a relative link that stays inside the tree is
  // kept as it is, dangling or not.
  entries.push_back(
      {"paperwick-9.9.9-linux-x86_64/share/icons/current", AE_IFLNK, "", "hicolor/48x48"});
  write_text(tmp.root() / "b.tar.gz", make_tar_gz(entries));
  ASSERT_TRUE(unpack_bundle(tmp.root() / "b.tar.gz", tmp.root() / "out"));
  EXPECT_EQ(
      tree(tmp.root() / "out"),
      (std::vector<std::string>{"bin", "bin/paperwick", "install.sh", "share", "share/applications",
                                "share/applications/com.paperwick.app.desktop", "share/icons",
                                "share/icons/current -> hicolor/48x48"}));
  // Masking with 07777 drops the file-type bits, leaving only the permission bits the archive
  // carried: 0755 for the program, and TarEntry's default 0644 for the desktop file.
  struct stat st {};
  ASSERT_EQ(stat((tmp.root() / "out/bin/paperwick").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((tmp.root() / "out/share/applications/com.paperwick.app.desktop").c_str(), &st),
            0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(read_text(tmp.root() / "out/bin/paperwick"), "#!/bin/sh\necho new\n");
}

TEST(UpdateUnpack, RefusesArchivesThatReachOutsideOrHoldOddFiles) {
  const std::string top = "paperwick-9.9.9-linux-x86_64";
  struct Case {
    const char* what;
    TarEntry entry;
    std::string why;
  };
  const Case cases[] = {
      {"climbing name",
       {top + "/../../escape", AE_IFREG, "x"},
       "points outside the program's folder"},
      {"climbing in the middle", {top + "/bin/../../escape", AE_IFREG, "x"}, "points outside"},
      {"absolute name", {"/tmp/paperwick-escape", AE_IFREG, "x"}, "points outside"},
      {"absolute link", {top + "/bin/evil", AE_IFLNK, "", "/etc/passwd"}, "the link"},
      {"climbing link", {top + "/bin/evil", AE_IFLNK, "", "../../../.bashrc"}, "the link"},
      {"link to its own folder", {top + "/bin/evil", AE_IFLNK, "", "."}, "the link"},
      {"hard link", {top + "/bin/hard", AE_IFREG, "", "/etc/passwd", true}, "is a hard link"},
      {"character device", {top + "/dev-null", AE_IFCHR}, "is a device, pipe or socket"},
      {"pipe", {top + "/fifo", AE_IFIFO}, "is a device, pipe or socket"},
      {"second top folder", {"other/file", AE_IFREG, "x"}, "more than one top folder"},
      {"file twice", {top + "/bin/paperwick", AE_IFREG, "again"}, "is in it twice"},
  };
  // Each case gets its own temporary root and a valid bundle with the bad entry appended last, so
  // good entries come first and may already have been written before the refusal.
  for (const Case& c : cases) {
    TempDataHome tmp;
    auto entries = bundle_entries(top);
    entries.push_back(c.entry);
    write_text(tmp.root() / "b.tar.gz", make_tar_gz(entries));
    Status done = unpack_bundle(tmp.root() / "b.tar.gz", tmp.root() / "out");
    ASSERT_FALSE(done) << c.what;
    // `why` only needs to appear somewhere in the message, while the next check requires the exact
    // shared prefix.
    EXPECT_NE(done.error().find(c.why), std::string::npos) << c.what << ": " << done.error();
    // rfind with position 0 returns 0 only when the message starts with the prefix, making this a
    // prefix test.
    EXPECT_EQ(done.error().rfind("The update package could not be unpacked: ", 0), 0u)
        << done.error();
    // Even after earlier entries were unpacked, a refusal must leave no output folder behind.
    EXPECT_FALSE(fs::exists(tmp.root() / "out")) << c.what;
    // The absolute-name case would have written this path if its name had been followed.
    EXPECT_FALSE(fs::exists("/tmp/paperwick-escape"));
    // Only the archive itself remains, so no half-unpacked or staging folder is left anywhere
    // under the root.
    EXPECT_EQ(tree(tmp.root()), std::vector<std::string>{"b.tar.gz"}) << c.what;
  }
}

TEST(UpdateUnpack, WritesNothingThroughALinkInTheArchive) {
  TempDataHome tmp;
  const std::string top = "paperwick-9.9.9-linux-x86_64";
  auto entries = bundle_entries(top);
  // A link inside the tree, then a file "under" it.
  entries.push_back({top + "/share/lnk", AE_IFLNK, "", "applications"});
  // The link points to share/applications, which is inside the tree. Writing share/lnk/x would put
  // a file there through the link, so the unpacker refuses a path that is both a link and a parent
  // folder.
  entries.push_back({top + "/share/lnk/x", AE_IFREG, "x"});
  write_text(tmp.root() / "b.tar.gz", make_tar_gz(entries));
  Status done = unpack_bundle(tmp.root() / "b.tar.gz", tmp.root() / "out");
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("used both as a folder"), std::string::npos) << done.error();
}

TEST(UpdateUnpack, RefusesTooMuchDataAndWhatIsNotATarGz) {
  TempDataHome tmp;
  auto entries = bundle_entries();
  entries.push_back({"paperwick-9.9.9-linux-x86_64/big", AE_IFREG, std::string(300000, 'b')});
  write_text(tmp.root() / "big.tar.gz", make_tar_gz(entries));
  // The designated initializer sets only max_bytes, leaving the other limits at their defaults.
  // 300000 bytes in one file is more than the 200000 allowed.
  Status big = unpack_bundle(tmp.root() / "big.tar.gz", tmp.root() / "out", {.max_bytes = 200000});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("more than Paperwick accepts"), std::string::npos);
  // The bundle has 5 entries plus the big file, 6 in all, which is more than the 3 allowed.
  Status many = unpack_bundle(tmp.root() / "big.tar.gz", tmp.root() / "out", {.max_entries = 3});
  ASSERT_FALSE(many);
  EXPECT_NE(many.error().find("too many files"), std::string::npos);

  write_text(tmp.root() / "junk.tar.gz", "this is not an archive at all");
  EXPECT_FALSE(unpack_bundle(tmp.root() / "junk.tar.gz", tmp.root() / "out"));
  std::string cut = make_tar_gz(with_noise(bundle_entries()));
  // Keeping only the first half ends the stream inside the noise file's data, so the unpacker must
  // notice the truncation, not just a bad header.
  write_text(tmp.root() / "cut.tar.gz", cut.substr(0, cut.size() / 2));
  EXPECT_FALSE(unpack_bundle(tmp.root() / "cut.tar.gz", tmp.root() / "out"));
  // None of the failures above, whether over a limit, not an archive or cut off, leaves an output
  // folder.
  EXPECT_FALSE(fs::exists(tmp.root() / "out"));
}

// ---- installing

// A per-user install of version 0.1.4: ROOT/0.1.4/bin/paperwick, current -> 0.1.4.
struct PerUserInstall {
  TempDataHome tmp;
  // All installed versions live under this root; the `current` link inside it chooses the one that
  // runs.
  fs::path root = tmp.root() / "lib/paperwick";
  PerUserInstall() {
    write_text(root / "0.1.4/bin/paperwick", "old program");
    // The old program is made executable, as an installed one would be.
    fs::permissions(root / "0.1.4/bin/paperwick", fs::perms::owner_exec, fs::perm_options::add);
    // The link target is the bare name "0.1.4", relative to root, as the installer keeps it.
    fs::create_directory_symlink("0.1.4", root / "current");
  }
  // Detection is given the path through the `current` link, as a running copy started from it
  // would see itself.
  Installation installation() const { return detect_installation(root / "current/bin/paperwick"); }
  std::string current() const { return fs::read_symlink(root / "current").string(); }
};

// A program check that accepts every unpacked program, for tests where the check is not what is
// being tested.
Status any_program(const fs::path&) { return ok_status(); }

Digest hash_of(const std::string& bytes) {
  Hasher hasher;
  hasher.update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return hasher.finish();
}

// Installs a package file as the updater does: open, with the hash its
// signature was checked over.
Status install_file(const Installation& installation, const std::string& version,
                    const fs::path& package,
                    const std::function<Status(const fs::path&)>& check = any_program) {
  std::error_code ec;
  // The digest is taken over the file's bytes now, standing in for the hash the signature was
  // checked over. A missing file gives an empty Digest, and the open below then gives -1, which
  // install_bundle receives as is.
  const Digest digest = fs::exists(package, ec) ? hash_of(read_text(package)) : Digest{};
  int fd = open(package.c_str(), O_RDONLY | O_CLOEXEC);
  Status done = install_bundle(installation, version, fd, digest, check);
  // Only a descriptor that opened is closed; install_bundle does not close the one it is given.
  if (fd >= 0) close(fd);
  return done;
}

TEST(UpdateInstall, TellsHowThisCopyWasInstalled) {
  PerUserInstall home;
  Installation found = home.installation();
  EXPECT_EQ(found.kind, InstallKind::Bundle);
  // The reported root is canonical: links and relative parts in the temporary path are resolved.
  EXPECT_EQ(found.root, fs::canonical(home.root));
  EXPECT_EQ(found.folder, "0.1.4");
  // Even asked with the process's own executable, the restart path goes through `current`, so a
  // restart runs whichever version the link names.
  EXPECT_EQ(restart_program(found, "/proc/self/exe"),
            fs::canonical(home.root) / "current/bin/paperwick");
  // A version folder the link does not point at is not the installed program.
  write_text(home.root / "0.1.3/bin/paperwick", "x");
  EXPECT_EQ(detect_installation(home.root / "0.1.3/bin/paperwick").kind, InstallKind::Unmanaged);
  // A program under /usr/bin counts as installed by a package manager, and one in a build tree as
  // unmanaged.
  EXPECT_EQ(detect_installation("/usr/bin/paperwick").kind, InstallKind::PackageManager);
  EXPECT_EQ(detect_installation(home.tmp.root() / "build/src/shell/paperwick").kind,
            InstallKind::Unmanaged);

  // The package path "x" does not exist, yet the error is the package-manager one, so the
  // installation kind is checked before the package is read.
  Status deb = install_file(Installation{InstallKind::PackageManager, {}, {}}, "0.2.0", "x");
  ASSERT_FALSE(deb);
  EXPECT_EQ(deb.error(), "This copy of Paperwick is updated by your system's package manager.");
}

TEST(UpdateInstall, SwitchesToTheNewVersionAndDropsTheOldOneAfterItsFirstStart) {
  PerUserInstall home;
  write_text(home.tmp.root() / "p.tar.gz", make_tar_gz(bundle_entries()));
  Installation old = home.installation();
  // The Installation detected before the switch keeps naming 0.1.4 as its folder, which the settle
  // calls below depend on.
  ASSERT_TRUE(install_file(old, "0.2.0", home.tmp.root() / "p.tar.gz"));
  EXPECT_EQ(home.current(), "0.2.0");
  EXPECT_EQ(read_text(home.root / "current/bin/paperwick"), "#!/bin/sh\necho new\n");
  // The old version stays until the new one has started.
  EXPECT_TRUE(fs::exists(home.root / "0.1.4/bin/paperwick"));
  // Settling with the old installation, whose folder is still 0.1.4, must not remove the version
  // it names.
  settle_after_start(old);  // the old one starting again removes nothing
  EXPECT_TRUE(fs::exists(home.root / "0.1.4/bin/paperwick"));

  Installation started = home.installation();
  EXPECT_EQ(started.folder, "0.2.0");
  // Only a start of the new version removes the version it replaced and the .updated-from note,
  // and records 0.2.0 as the highest version installed.
  settle_after_start(started);
  EXPECT_FALSE(fs::exists(home.root / "0.1.4"));
  EXPECT_FALSE(fs::exists(home.root / ".updated-from"));
  EXPECT_EQ(read_text(home.root / ".highest-version"), "0.2.0\n");
  // A later start has nothing to do.
  settle_after_start(started);
  EXPECT_TRUE(fs::exists(home.root / "0.2.0/bin/paperwick"));
}

// What an update killed at each of its steps leaves: its download and
// unpacked folder, named for its process (whose id a later process, or this
// one after a restart in place, may have again), and a version folder it
// never switched to. The next start removes them, unless an update is under
// way then.
TEST(UpdateInstall, AStartRemovesWhatAnUpdateThatDiedMidwayLeft) {
  // Leftovers named with this process's own id must also be removed, since a later start may reuse
  // the id.
  const std::string own = std::to_string(getpid());
  auto leave = [&](const fs::path& root) {
    write_text(root / (".download-0.2.0-" + own + ".tar.gz"), "half");
    write_text(root / (".update-0.2.0-" + own + "/bin/paperwick"), "half");
    // An id other than this process's: leftovers of a dead process under any id are removed.
    write_text(root / (".download-0.2.0-4000000.tar.gz"), "half");
    write_text(root / ".update-0.2.0-4000000/bin/paperwick", "whole");
    write_text(root / ".old-0.2.0-4000000/bin/paperwick", "older attempt");
    write_text(root / "0.2.0/bin/paperwick", "moved into place, never switched to");
    write_text(root / ".updated-from", "0.1.4\n0.2.0\n");
    // A half-written temporary file for the highest-version note is removed; the settled note
    // itself is kept.
    write_text(root / ".highest-version.tmp", "0.");
    // Folders named .install-* are left alone, as the expected tree shows.
    write_text(root / ".install-0.1.4-1/bin/paperwick", "install.sh's own");
  };
  {
    PerUserInstall home;
    leave(home.root);
    settle_after_start(home.installation());
    // The 0.2.0 folder that was never switched to is removed, because `current` still names 0.1.4.
    // Settling creates the lock file, and the .highest-version note is present afterwards.
    EXPECT_EQ(tree(home.root),
              (std::vector<std::string>{".highest-version", ".install-0.1.4-1",
                                        ".install-0.1.4-1/bin", ".install-0.1.4-1/bin/paperwick",
                                        ".paperwick-update.lock", "0.1.4", "0.1.4/bin",
                                        "0.1.4/bin/paperwick", "current -> 0.1.4"}));
  }
  {
    PerUserInstall home;
    leave(home.root);
    const auto before = tree(home.root);
    // While another holder has the update lock, settling must leave every leftover in place, since
    // they may belong to an update still running.
    auto updating = UpdateLock::take(home.root);  // another session updating
    ASSERT_TRUE(updating);
    settle_after_start(home.installation());
    auto after = tree(home.root);
    // Taking the lock creates its file, so that file is dropped before comparing with the tree
    // from before.
    std::erase(after, ".paperwick-update.lock");
    EXPECT_EQ(after, before);
  }
}

// The package file may be swapped or rewritten between the signature check
// and the unpacking (it sits in the user's own folder): what is installed is
// what was checked, or nothing.
TEST(UpdateInstall, InstallsOnlyTheBytesWhoseSignatureWasChecked) {
  const std::string checked = make_tar_gz(bundle_entries());
  const std::string swapped =
      make_tar_gz(bundle_entries("paperwick-9.9.9-linux-x86_64", "#!/bin/sh\necho swapped\n"));
  {
    PerUserInstall home;
    const fs::path package = home.tmp.root() / "p.tar.gz";
    write_text(package, checked);
    // The descriptor is opened on the checked bytes before the path is replaced.
    int fd = open(package.c_str(), O_RDONLY | O_CLOEXEC);
    write_text(home.tmp.root() / "other.tar.gz", swapped);
    // The rename swaps only the directory entry; the open descriptor still refers to the original
    // file, so install_bundle reads the checked bytes and succeeds.
    fs::rename(home.tmp.root() / "other.tar.gz", package);
    Status done = install_bundle(home.installation(), "0.2.0", fd, hash_of(checked), any_program);
    close(fd);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_text(home.root / "current/bin/paperwick"), "#!/bin/sh\necho new\n");
  }
  {
    PerUserInstall home;
    const auto before = tree(home.root);
    const fs::path package = home.tmp.root() / "p.tar.gz";
    write_text(package, checked);
    int fd = open(package.c_str(), O_RDONLY | O_CLOEXEC);
    // This time the descriptor's own file changes, so its bytes no longer match the digest. The
    // install must refuse, and leave the tree as it was.
    write_text(package, swapped);  // the same file, rewritten
    Status done = install_bundle(home.installation(), "0.2.0", fd, hash_of(checked), any_program);
    close(fd);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(),
              "The update package could not be unpacked: it was changed after its signature was "
              "checked.");
    EXPECT_EQ(tree(home.root), before);
  }
}

TEST(UpdateInstall, AFailedUnpackOrCheckLeavesTheCurrentVersionUntouched) {
  PerUserInstall home;
  const auto before = tree(home.root);
  auto climbing = bundle_entries();
  climbing.push_back({"paperwick-9.9.9-linux-x86_64/../../../escape", AE_IFREG, "x"});
  auto no_program = bundle_entries();
  // Index 2 of bundle_entries is bin/paperwick, so this package holds no program.
  no_program.erase(no_program.begin() + 2);
  // The same half-archive construction as in the unpack test: the stream breaks off inside the
  // noise file.
  std::string cut = make_tar_gz(with_noise(bundle_entries()));
  struct Case {
    const char* what;
    std::string package;
    std::function<Status(const fs::path&)> check;
    std::string why;
  };
  const Case cases[] = {
      {"climbing name", make_tar_gz(climbing), any_program, "points outside"},
      {"cut off", cut.substr(0, cut.size() / 2), any_program, "could not be unpacked"},
      {"no program", make_tar_gz(no_program), any_program, "holds no Paperwick program"},
      {"program cannot run here", make_tar_gz(bundle_entries()),
       [](const fs::path&) -> Status { return Failure{"libraries are missing"}; },
       "libraries are missing"},
  };
  // All cases share one home, so each failure has to restore the exact tree for the next case to
  // start from the same state.
  for (const Case& c : cases) {
    write_text(home.tmp.root() / "p.tar.gz", c.package);
    Status done = install_file(home.installation(), "0.2.0", home.tmp.root() / "p.tar.gz", c.check);
    ASSERT_FALSE(done) << c.what;
    EXPECT_NE(done.error().find(c.why), std::string::npos) << c.what << ": " << done.error();
    EXPECT_EQ(tree(home.root), before) << c.what;
    EXPECT_EQ(home.current(), "0.1.4");
  }
  // The running version, and versions that are not folder names, are refused.
  write_text(home.tmp.root() / "p.tar.gz", make_tar_gz(bundle_entries()));
  // Each version is refused: the running version, a climbing path, the link's own name, a hidden
  // name and an empty name. None of them changes the tree.
  for (const char* version : {"0.1.4", "../0.2.0", "current", ".hidden", ""}) {
    EXPECT_FALSE(install_file(home.installation(), version, home.tmp.root() / "p.tar.gz"))
        << version;
    EXPECT_EQ(tree(home.root), before) << version;
  }
}

TEST(UpdateInstall, ALeftoverFolderOfTheNewVersionIsReplacedAndRollBackRestores) {
  PerUserInstall home;
  // A stray file in a folder named for the incoming version, from an earlier attempt that stopped.
  write_text(home.root / "0.2.0/half-written", "from an attempt that stopped");
  write_text(home.tmp.root() / "p.tar.gz", make_tar_gz(bundle_entries()));
  Installation old = home.installation();
  ASSERT_TRUE(install_file(old, "0.2.0", home.tmp.root() / "p.tar.gz"));
  // The leftover folder is replaced as a whole, not merged, so the stray file is gone.
  EXPECT_FALSE(fs::exists(home.root / "0.2.0/half-written"));
  EXPECT_EQ(home.current(), "0.2.0");

  // The version put back stays below the one installed: 0.2.0 is not offered again.
  ASSERT_TRUE(roll_back(old));
  EXPECT_EQ(home.current(), "0.1.4");
  // Rolling back removes the 0.2.0 folder and the .updated-from note but keeps .highest-version.
  EXPECT_EQ(tree(home.root), (std::vector<std::string>{".highest-version", "0.1.4", "0.1.4/bin",
                                                       "0.1.4/bin/paperwick", "current -> 0.1.4"}));
}

// ---- the whole run, against a loopback server

struct Offered {
  // Members are built in declaration order: home first, then the server, then the key. `package`
  // is built once, so the bytes served and the bytes signed are the same.
  PerUserInstall home;
  LoopbackServer server;
  TestKey key;
  std::string package = make_tar_gz(bundle_entries());

  // The package signed as tools/release signs it.
  std::string sign(const std::string& version, const std::string& kind = "bundle",
                   const std::string& target = build_target()) const {
    // Prehashed, with the trusted comment naming version, target and kind. The defaults describe a
    // bundle for this build's target, which is what a per-user copy accepts.
    return key.sign(package, true, trusted_comment({version, target, kind}));
  }

  std::string description(const std::string& version, const std::string& signature,
                          const std::string& path = "/p.tar.gz") const {
    // A description in the shape check() reads: the version, its notes and date, and per platform
    // the package URL and its signature text.
    return Json{
        {"version", version},
        {"notes", "Notes for " + version},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms", {{"linux-x86_64", {{"url", server.url(path)}, {"signature", signature}}}}}}
        .dump();
  }
  Updater updater() const {
    UpdaterConfig config;
    config.endpoint = server.url("/latest.json");
    config.public_key = key.configured();
    config.running_version = "0.1.4";
    // Plain http is accepted here only because of this flag and because the server is on
    // 127.0.0.1.
    config.allow_loopback_http = true;
    // 1 << 20 is 1048576 bytes, so the "too large" case below, which declares 2000000 bytes, goes
    // over it.
    config.max_package_bytes = 1 << 20;
    config.timeout_seconds = 5;
    // The installation is detected at this call, so an Updater made after a roll back sees the
    // rolled-back state.
    return Updater(config, home.installation(), any_program);
  }
};

TEST(Updater, FindsInstallsAndReportsProgress) {
  Offered o;
  o.server.ok("/latest.json", o.description("0.2.0", o.sign("0.2.0")));
  o.server.ok("/p.tar.gz", o.package);
  Updater updater = o.updater();
  // check() can fail, and even when it succeeds it may hold no offer; both are tested before the
  // offer is used.
  auto offer = updater.check();
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(offer->has_value());
  // The offer's JSON form renames fields: notes become "body", pub_date becomes "date", and the
  // running version is added.
  Json seen = (*offer)->to_json();
  EXPECT_EQ(seen["version"], "0.2.0");
  EXPECT_EQ(seen["body"], "Notes for 0.2.0");
  EXPECT_EQ(seen["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(seen["currentVersion"], "0.1.4");

  std::vector<std::string> events;
  std::uint64_t bytes = 0;
  Status done =
      updater.download_and_install((*offer)->rid, [&](const std::string& event, const Json& data) {
        events.push_back(event);
        if (event == "Started") {
          EXPECT_EQ(data["contentLength"], o.package.size());
        }
        // The chunk lengths of all Progress events must add up to exactly the package size.
        if (event == "Progress") bytes += data["chunkLength"].get<std::uint64_t>();
      });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(events.front(), "Started");
  EXPECT_EQ(events.back(), "Finished");
  EXPECT_EQ(bytes, o.package.size());
  EXPECT_TRUE(updater.installed());
  EXPECT_EQ(o.home.current(), "0.2.0");
  // Only the versions and the note of the one replaced remain.
  EXPECT_EQ(fs::exists(o.home.root / "0.1.4"), true);
  // No download file, staging folder or temporary file may be left: only the two versions, the
  // notes and the lock.
  for (const auto& name : tree(o.home.root))
    EXPECT_TRUE(name.starts_with("0.1.4") || name.starts_with("0.2.0") || name == ".updated-from" ||
                name == ".highest-version" || name == ".paperwick-update.lock" ||
                name == "current -> 0.2.0")
        << name;
  // The same offer twice is refused.
  EXPECT_FALSE(updater.download_and_install((*offer)->rid, [](auto&, auto&) {}));
}

TEST(Updater, OffersNothingForTheRunningOrAnOlderVersion) {
  // An equal version, an older one, a pre-release of the running version, and the running version
  // with build metadata: none of them counts as newer.
  for (const char* version : {"0.1.4", "0.1.3", "0.1.4-rc.1", "0.1.4+rebuild"}) {
    Offered o;
    o.server.ok("/latest.json", o.description(version, o.sign(version)));
    auto offer = o.updater().check();
    ASSERT_TRUE(offer) << version << ": " << offer.error();
    EXPECT_FALSE(offer->has_value()) << version;
  }
}

TEST(Updater, CheckFailuresSayWhy) {
  Offered o;
  struct Case {
    std::string answer;
    std::string why;
  };
  // The cases are a 404, a body that is not JSON, a declared length over the limit, and a body
  // with no length that only stops at the limit.
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       "The update server answered 404 Not Found."},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{garbage}",
       "The update description is not usable"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n{", "larger than Paperwick accepts"},
      // An endless body without a length: cut off at the limit.
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(kMaxDescription + 100, ' '),
       "larger than Paperwick accepts"},
  };
  for (const Case& c : cases) {
    // The same server is reused, its answer replaced for each case, with a fresh Updater each
    // time.
    o.server.raw("/latest.json", c.answer);
    auto offer = o.updater().check();
    ASSERT_FALSE(offer) << c.why;
    EXPECT_NE(offer.error().find(c.why), std::string::npos) << offer.error();
  }
  // Plain http only from loopback addresses; an address elsewhere is refused unasked.
  EXPECT_FALSE(check_url("http://updates.example/latest.json", true));
  EXPECT_FALSE(check_url("file:///etc/passwd", true));
  EXPECT_FALSE(check_url("http://127.0.0.1:1/latest.json", false));
  EXPECT_TRUE(check_url("https://updates.example/latest.json", false));
}

TEST(Updater, AnInterruptedOrRefusedDownloadLeavesNothingInstalled) {
  Offered o;
  // Half the package. The "interrupted" case declares the full length but sends only this, so the
  // connection closes early.
  const std::string half = o.package.substr(0, o.package.size() / 2);
  TestKey other;
  struct Case {
    const char* what;
    std::string signature;
    std::string answer;
    std::string why;
  };
  // "Tampered" sends the reversed bytes, which have the same length but a different hash. The
  // other-key case passes check() and is refused only in download_and_install.
  const Case cases[] = {
      {"interrupted", o.sign("0.2.0"),
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(o.package.size()) + "\r\n\r\n" + half,
       "broke off"},
      {"tampered", o.sign("0.2.0"),
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(o.package.size()) + "\r\n\r\n" +
           std::string(o.package.rbegin(), o.package.rend()),
       "does not match its signature"},
      {"another key", other.sign(o.package), "", "signed with another key"},
      {"too large", o.sign("0.2.0"), "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n",
       "larger than"},
      {"missing", o.sign("0.2.0"), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       "answered 404"},
  };
  // Taken once before all cases: every failed attempt must return the home to exactly this tree,
  // apart from the lock file.
  auto before = tree(o.home.root);
  for (const Case& c : cases) {
    o.server.ok("/latest.json", o.description("0.2.0", c.signature));
    o.server.raw("/p.tar.gz", c.answer);
    Updater updater = o.updater();
    auto offer = updater.check();
    ASSERT_TRUE(offer && offer->has_value()) << c.what;
    std::vector<std::string> events;
    Status done = updater.download_and_install(
        (*offer)->rid, [&](const std::string& event, const Json&) { events.push_back(event); });
    ASSERT_FALSE(done) << c.what;
    EXPECT_NE(done.error().find(c.why), std::string::npos) << c.what << ": " << done.error();
    auto after = tree(o.home.root);
    std::erase(after, ".paperwick-update.lock");
    EXPECT_EQ(after, before) << c.what;
    EXPECT_FALSE(updater.installed());
  }
}

// A copy from the .deb hears once of a new release (the page tells the user
// that the package manager installs it); it never downloads one.
TEST(Updater, APackageManagerCopyIsToldOfTheReleaseAndLeavesItToThePackageManager) {
  // Both a deb-signed and a bundle-signed release are shown to a package-manager copy.
  for (const char* kind : {"deb", "bundle"}) {
    Offered o;
    o.server.ok("/latest.json", o.description("0.2.0", o.sign("0.2.0", kind)));
    UpdaterConfig config;
    config.endpoint = o.server.url("/latest.json");
    config.public_key = o.key.configured();
    config.running_version = "0.1.4";
    config.allow_loopback_http = true;
    Updater updater(config, Installation{InstallKind::PackageManager, {}, {}}, any_program);
    auto offer = updater.check();
    ASSERT_TRUE(offer && offer->has_value()) << kind;
    EXPECT_EQ((*offer)->to_json()["packageManager"], true);
    Status done = updater.download_and_install((*offer)->rid, [](auto&, auto&) {});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "This copy of Paperwick is updated by your system's package manager.");
    // The refusal happens before any request for the package.
    EXPECT_EQ(o.server.hits("/p.tar.gz"), 0);

    // Its signature still has to name the release.
    o.server.ok("/latest.json", o.description("0.2.0", o.sign("0.1.9", kind)));
    EXPECT_FALSE(updater.check()) << kind;
  }
}

// A compromised update server may serve any package ever signed with the
// key, under any version. The trusted comment the key signed says what the
// package is; it must be the release on offer, for this system, of the kind
// this copy installs.
TEST(Updater, APackageIsTakenOnlyAsTheReleaseItsSignatureNames) {
  struct Case {
    const char* what;
    std::string trusted;
    std::string why;
  };
  const std::string here = build_target();
  const Case cases[] = {
      {"an older release offered as newer", trusted_comment({"0.1.3", here, "bundle"}),
       "The update's package is signed as Paperwick 0.1.3 for " + here +
           " (bundle), not as the "
           "0.2.0 on offer for " +
           here + " (bundle)."},
      {"a later pre-release", trusted_comment({"0.2.0-rc.1", here, "bundle"}), "0.2.0-rc.1"},
      {"another processor", trusted_comment({"0.2.0", "linux-riscv64", "bundle"}),
       "for linux-riscv64 (bundle)"},
      {"the .deb", trusted_comment({"0.2.0", here, "deb"}), "(deb), not as"},
      {"minisign's own comment", "timestamp:1700000000\tfile:paperwick-0.2.0.tar.gz",
       "The update's signature does not say which release it is for"},
      {"the release's words out of order",
       "paperwick-release target=" + here + " version=0.2.0 kind=bundle",
       "does not say which release"},
  };
  for (const Case& c : cases) {
    Offered o;
    // The package is signed with this case's own trusted comment. Each case fails in check(),
    // before the package is requested.
    o.server.ok("/latest.json", o.description("0.2.0", o.key.sign(o.package, true, c.trusted)));
    o.server.ok("/p.tar.gz", o.package);
    auto offer = o.updater().check();
    ASSERT_FALSE(offer) << c.what;
    EXPECT_NE(offer.error().find(c.why), std::string::npos) << c.what << ": " << offer.error();
    EXPECT_EQ(o.server.hits("/p.tar.gz"), 0) << c.what;
  }
}

// Versions only move forward: nothing at or below the highest version ever
// installed is offered, even when the running copy is older (a version put
// back by hand), and an install re-checks it.
TEST(Updater, OffersNothingBelowTheHighestVersionEverInstalled) {
  Offered o;
  o.server.ok("/latest.json", o.description("0.2.0", o.sign("0.2.0")));
  o.server.ok("/p.tar.gz", o.package);
  Updater first = o.updater();
  auto offer = first.check();
  ASSERT_TRUE(offer && offer->has_value());
  // The install records 0.2.0 in .highest-version.
  ASSERT_TRUE(first.download_and_install((*offer)->rid, [](auto&, auto&) {}));
  EXPECT_EQ(read_text(o.home.root / ".highest-version"), "0.2.0\n");
  // Back to 0.1.4, as a failed restart does: 0.2.0 is not offered again.
  ASSERT_TRUE(roll_back(first.installation()));
  // A new Updater detects the rolled-back 0.1.4, but the recorded highest version, 0.2.0, keeps
  // 0.2.0 from being offered.
  auto again = o.updater().check();
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->has_value());

  // Installed meanwhile by another session: the offer made before is refused.
  Offered p;
  p.server.ok("/latest.json", p.description("0.2.0", p.sign("0.2.0")));
  Updater late = p.updater();
  auto stale = late.check();
  ASSERT_TRUE(stale && stale->has_value());
  // Recording 0.3.0 after the offer was made makes download_and_install check again and refuse,
  // without downloading.
  ASSERT_TRUE(note_installed(p.home.installation(), "0.3.0"));
  Status done = late.download_and_install((*stale)->rid, [](auto&, auto&) {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Paperwick 0.2.0 is not newer than the version installed already.");
  EXPECT_EQ(p.server.hits("/p.tar.gz"), 0);
}

// The download may trickle in without ever pausing long enough for the
// per-read timeout; the whole of it has a deadline.
TEST(Updater, ADownloadThatTricklesStopsAtItsDeadline) {
  LoopbackServer server;
  const std::string body(400, 'x');
  // 400 bytes at one every 25 ms take about 10 seconds. Each gap stays far below the 5-second read
  // timeout, but the whole exceeds the 1-second deadline.
  server.trickle("/slow", "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n", body,
                 std::chrono::milliseconds(25));
  FetchOptions options;
  options.max_bytes = 1 << 20;
  options.allow_loopback_http = true;
  options.timeout_seconds = 5;
  options.deadline_seconds = 1;
  std::size_t received = 0;
  // The first callback's argument is ignored; the second receives each chunk and returns a Status,
  // which here always lets the download go on.
  Status done = fetch_stream(
      server.url("/slow"), options, [](auto) {},
      [&](const std::uint8_t*, std::size_t size) {
        received += size;
        return ok_status();
      });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            "The update server is too slow: the download did not finish within 1 second.");
  // At about one byte per 25 ms, roughly 40 bytes arrive before the deadline, well short of all
  // 400.
  EXPECT_LT(received, body.size());
}

}  // namespace
}  // namespace paperwick::update
