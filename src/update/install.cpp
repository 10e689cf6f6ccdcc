#include "install.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <system_error>

namespace paperwick::update {

namespace fs = std::filesystem;

namespace {

// Written by an update: the folder of the version it replaced.
constexpr const char* kMarker = ".updated-from";

std::string read_marker(const fs::path& root) {
  std::ifstream in(root / kMarker);
  std::string name;
  std::getline(in, name);
  return name;
}

Status write_marker(const fs::path& root, const std::string& folder) {
  fs::path tmp = root / (std::string(kMarker) + ".tmp");
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << folder << "\n";
    out.flush();
    if (!out) return Failure{"cannot write " + tmp.string()};
  }
  std::error_code ec;
  fs::rename(tmp, root / kMarker, ec);
  if (ec) return Failure{"cannot write " + (root / kMarker).string() + ": " + ec.message()};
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

Status install_bundle(const Installation& installation, const std::string& version,
                      const fs::path& package,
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
  if (Status unpacked = unpack_bundle(package, stage, limits); !unpacked) return unpacked;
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

  // A folder of the same name is what an earlier, unfinished attempt left:
  // the link never pointed at it.
  fs::path dest = root / version;
  if (fs::exists(fs::symlink_status(dest, ec))) {
    fs::path old = root / (".old-" + version + "-" + std::to_string(getpid()));
    fs::rename(dest, old, ec);
    if (ec) {
      discard();
      return install_failed("cannot move the earlier " + dest.string() + " aside: " + ec.message());
    }
    fs::remove_all(old, ec);
  }
  fs::rename(stage, dest, ec);
  if (ec) {
    std::string why = ec.message();
    discard();
    return install_failed("cannot move the new version into " + dest.string() + ": " + why);
  }
  if (Status marked = write_marker(root, installation.folder); !marked) {
    fs::remove_all(dest, ec);
    return install_failed(marked.error());
  }
  if (Status switched = switch_current(root, version); !switched) {
    fs::remove_all(dest, ec);
    fs::remove(root / kMarker, ec);
    return install_failed(switched.error());
  }
  return ok_status();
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
// ".old-<version>-<pid>", ".current-update-<pid>". Left alone while that
// process still runs (another session of the same user may be updating).
void remove_leftovers(const fs::path& root) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(".download-") && !name.starts_with(".update-") &&
        !name.starts_with(".old-") && !name.starts_with(".current-update-"))
      continue;
    std::string rest = name.ends_with(".tar.gz") ? name.substr(0, name.size() - 7) : name;
    std::size_t dash = rest.rfind('-');
    long pid = 0;
    try {
      pid = std::stol(rest.substr(dash + 1));
    } catch (const std::exception&) {
      continue;
    }
    if (pid <= 0 || (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) continue;
    std::error_code gone;
    fs::remove_all(entry.path(), gone);
  }
}

}  // namespace

void settle_after_start(const Installation& installation) {
  if (installation.kind != InstallKind::Bundle) return;
  const fs::path& root = installation.root;
  remove_leftovers(root);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root / kMarker, ec))) return;
  std::string previous = read_marker(root);
  // Only the version that this one replaced, and never the one running.
  if (previous == installation.folder) return;
  if (usable_folder_name(previous) && fs::is_directory(fs::symlink_status(root / previous, ec)))
    fs::remove_all(root / previous, ec);
  fs::remove(root / kMarker, ec);
}

}  // namespace paperwick::update
