#include "install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <system_error>
#include <vector>

namespace paperwick::update {

namespace fs = std::filesystem;

namespace {

// Written by an update before it switches: the folder of the version it
// replaces, then the folder of the new one.
constexpr const char* kMarker = ".updated-from";
// The highest version ever installed.
constexpr const char* kHighest = ".highest-version";
constexpr const char* kLock = ".paperwick-update.lock";

struct Marker {
  std::string previous;
  // Empty in a marker written before the new folder was named in it.
  std::string next;
};

Marker read_marker(const fs::path& root) {
  std::ifstream in(root / kMarker);
  Marker marker;
  std::getline(in, marker.previous);
  std::getline(in, marker.next);
  return marker;
}

// `text` as ROOT/`name`, through a temporary file and a rename.
Status write_small_file(const fs::path& root, const char* name, const std::string& text) {
  fs::path tmp = root / (std::string(name) + ".tmp");
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return Failure{"cannot write " + tmp.string()};
  }
  std::error_code ec;
  fs::rename(tmp, root / name, ec);
  if (ec) return Failure{"cannot write " + (root / name).string() + ": " + ec.message()};
  return ok_status();
}

// Points ROOT/current at `folder` in one step: a new link beside it,
// renamed over it.
Status switch_current(const fs::path& root, const std::string& folder) {
  fs::path link = root / (".current-update-" + std::to_string(getpid()));
  std::error_code ec;
  fs::remove(link, ec);
  if (symlink(folder.c_str(), link.c_str()) != 0)
    return Failure{"cannot make the link " + link.string() + ": " +
                   std::generic_category().message(errno)};
  if (rename(link.c_str(), (root / "current").c_str()) != 0) {
    int err = errno;
    fs::remove(link, ec);
    return Failure{"cannot switch " + (root / "current").string() + ": " +
                   std::generic_category().message(err)};
  }
  return ok_status();
}

Failure install_failed(const std::string& why) {
  return Failure{"The update could not be installed: " + why};
}

}  // namespace

Installation detect_installation(const fs::path& program) {
  std::error_code ec;
  fs::path exe = fs::weakly_canonical(program, ec);
  if (ec) exe = program;
  Installation found;
  fs::path bin = exe.parent_path();
  fs::path version_dir = bin.parent_path();
  fs::path root = version_dir.parent_path();
  if (exe.filename() == "paperwick" && bin.filename() == "bin" && !root.empty() &&
      fs::is_symlink(root / "current", ec)) {
    fs::path current = fs::canonical(root / "current", ec);
    if (!ec && current == version_dir) {
      found.kind = InstallKind::Bundle;
      found.root = root;
      found.folder = version_dir.filename().string();
      return found;
    }
  }
  std::string text = exe.string();
  if (text.starts_with("/usr/") && !text.starts_with("/usr/local/"))
    found.kind = InstallKind::PackageManager;
  return found;
}

const char* kind_name(InstallKind kind) {
  switch (kind) {
    case InstallKind::Bundle:
      return "bundle";
    case InstallKind::PackageManager:
      return "deb";
    case InstallKind::Unmanaged:
      break;
  }
  return "unmanaged";
}

fs::path restart_program(const Installation& installation, const fs::path& running) {
  if (installation.kind == InstallKind::Bundle)
    return installation.root / "current" / "bin" / "paperwick";
  return running;
}

bool usable_folder_name(const std::string& name) {
  if (name.empty() || name.size() > 128 || name[0] == '.' || name == "current") return false;
  for (char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

Status install_bundle(const Installation& installation, const std::string& version, int package_fd,
                      const Digest& verified,
                      const std::function<Status(const fs::path&)>& check_program,
                      const UnpackLimits& limits) {
  if (installation.kind == InstallKind::PackageManager) return Failure{kPackageManagerText};
  if (installation.kind != InstallKind::Bundle) return Failure{kUnmanagedText};
  if (!usable_folder_name(version))
    return install_failed("the version \"" + version + "\" is not usable as a folder name.");
  if (version == installation.folder)
    return install_failed("Paperwick " + version + " is the version running now.");
  const fs::path& root = installation.root;
  std::error_code ec;

  // Unpacked beside the installed versions, on the same file system, so the
  // move into place is a rename.
  fs::path stage = root / (".update-" + version + "-" + std::to_string(getpid()));
  fs::remove_all(stage, ec);
  if (Status unpacked = unpack_bundle(package_fd, stage, limits, &verified); !unpacked)
    return unpacked;
  auto discard = [&] { fs::remove_all(stage, ec); };

  fs::path program = stage / "bin" / "paperwick";
  if (!fs::is_regular_file(fs::symlink_status(program, ec)) || access(program.c_str(), X_OK) != 0) {
    discard();
    return install_failed("the package holds no Paperwick program (bin/paperwick).");
  }
  if (Status usable = check_program(program); !usable) {
    discard();
    return usable;
  }

  // Named before the new folder appears, so that a start after this process
  // ended midway knows which folder it never switched to.
  if (Status marked = write_small_file(root, kMarker, installation.folder + "\n" + version + "\n");
      !marked) {
    discard();
    return install_failed(marked.error());
  }
  auto unmark = [&] { fs::remove(root / kMarker, ec); };
  // A folder of the same name is what an earlier, unfinished attempt left:
  // the link never pointed at it.
  fs::path dest = root / version;
  if (fs::exists(fs::symlink_status(dest, ec))) {
    fs::path old = root / (".old-" + version + "-" + std::to_string(getpid()));
    fs::rename(dest, old, ec);
    if (ec) {
      std::string why = ec.message();
      discard();
      unmark();
      return install_failed("cannot move the earlier " + dest.string() + " aside: " + why);
    }
    fs::remove_all(old, ec);
  }
  fs::rename(stage, dest, ec);
  if (ec) {
    std::string why = ec.message();
    discard();
    unmark();
    return install_failed("cannot move the new version into " + dest.string() + ": " + why);
  }
  if (Status switched = switch_current(root, version); !switched) {
    fs::remove_all(dest, ec);
    unmark();
    return install_failed(switched.error());
  }
  // Versions only move forward from here; a failure to note it only loses that.
  (void)note_installed(installation, version);
  return ok_status();
}

std::optional<Version> highest_installed(const Installation& installation) {
  if (installation.kind != InstallKind::Bundle) return std::nullopt;
  std::ifstream in(installation.root / kHighest);
  std::string text;
  std::getline(in, text);
  return parse_version(text);
}

Status note_installed(const Installation& installation, const std::string& version) {
  if (installation.kind != InstallKind::Bundle) return ok_status();
  auto parsed = parse_version(version);
  if (!parsed) return Failure{"\"" + version + "\" is not a version number."};
  if (auto highest = highest_installed(installation);
      highest && compare_versions(*highest, *parsed) >= 0)
    return ok_status();
  return write_small_file(installation.root, kHighest, version + "\n");
}

Expected<UpdateLock> UpdateLock::take(const fs::path& root) {
  fs::path path = root / kLock;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return Failure{"The update could not be started in " + root.string() + ": " +
                   std::generic_category().message(errno)};
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return Failure{"Another Paperwick is installing an update; try again once it has finished."};
    return Failure{"The update could not be started: " + std::generic_category().message(err)};
  }
  return UpdateLock(fd);
}

UpdateLock::~UpdateLock() {
  if (fd_ >= 0) ::close(fd_);
}

Status roll_back(const Installation& installation) {
  if (installation.kind != InstallKind::Bundle) return ok_status();
  std::error_code ec;
  fs::path root = installation.root;
  fs::path current = fs::read_symlink(root / "current", ec);
  if (ec || current == installation.folder) return ok_status();
  if (Status back = switch_current(root, installation.folder); !back) return back;
  std::string newer = current.filename().string();
  if (usable_folder_name(newer) && newer != installation.folder) fs::remove_all(root / newer, ec);
  fs::remove(root / kMarker, ec);
  return ok_status();
}

namespace {

// What an update left behind when its process ended midway (killed, power
// cut): ".download-<version>-<pid>.tar.gz", ".update-<version>-<pid>",
// ".old-<version>-<pid>", ".current-update-<pid>", and the temporary files of
// its notes. Called with the update lock held, so no update is under way.
void remove_leftovers(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> gone;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".download-") || name.starts_with(".update-") ||
        name.starts_with(".old-") || name.starts_with(".current-update-") ||
        name == std::string(kMarker) + ".tmp" || name == std::string(kHighest) + ".tmp")
      gone.push_back(entry.path());
  }
  for (const fs::path& path : gone) fs::remove_all(path, ec);
}

}  // namespace

void settle_after_start(const Installation& installation) {
  if (installation.kind != InstallKind::Bundle) return;
  const fs::path& root = installation.root;
  // Another session of the same user is updating: its files are not leftovers.
  auto lock = UpdateLock::take(root);
  if (!lock) return;
  remove_leftovers(root);
  (void)note_installed(installation, installation.folder);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root / kMarker, ec))) return;
  Marker marker = read_marker(root);
  std::string current = fs::read_symlink(root / "current", ec).string();
  if (!marker.next.empty() && marker.next != current) {
    // The update ended before its switch: the new folder was never used.
    if (usable_folder_name(marker.next) && marker.next != installation.folder)
      fs::remove_all(root / marker.next, ec);
    fs::remove(root / kMarker, ec);
    return;
  }
  // Only the version that this one replaced, and never the one running.
  if (marker.previous == installation.folder) return;
  if (usable_folder_name(marker.previous) && marker.previous != current &&
      fs::is_directory(fs::symlink_status(root / marker.previous, ec)))
    fs::remove_all(root / marker.previous, ec);
  fs::remove(root / kMarker, ec);
}

}  // namespace paperwick::update
