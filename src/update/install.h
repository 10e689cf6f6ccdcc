// How this copy of the program was installed, and installing a new version
// of a per-user bundle:
//
//   ROOT/<version>/bin/paperwick   each installed version in its own folder
//   ROOT/current -> <version>      the one in use, switched in one step
//
// (ROOT is ~/.local/lib/paperwick for install.sh.) A new version is unpacked
// beside the current one and made current by replacing the link; the version
// before it stays until the new one has started once.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "minisign.h"
#include "result.h"
#include "semver.h"
#include "unpack.h"

namespace paperwick::update {

enum class InstallKind {
  // A per-user bundle: the updater may replace it.
  Bundle,
  // Installed by the system's package manager (the .deb): left to it.
  PackageManager,
  // Anything else (a build folder, a copy made by hand).
  Unmanaged,
};

struct Installation {
  InstallKind kind = InstallKind::Unmanaged;
  // For a bundle: ROOT and the running version's folder name.
  std::filesystem::path root;
  std::string folder;
};

inline constexpr const char* kPackageManagerText =
    "This copy of Paperwick is updated by your system's package manager.";
inline constexpr const char* kUnmanagedText =
    "This copy of Paperwick was not installed from a Paperwick bundle, so it cannot update itself.";

// Decides from the program's own path (/proc/self/exe).
Installation detect_installation(const std::filesystem::path& program);

// The installer kind used to pick the release's platform entry.
const char* kind_name(InstallKind kind);

// The program a restart starts: ROOT/current/bin/paperwick for a bundle.
std::filesystem::path restart_program(const Installation& installation,
                                      const std::filesystem::path& running);

// Whether a version text is safe as a folder name (it is one after the
// version check, which allows only letters, digits, ".", "-" and "+").
bool usable_folder_name(const std::string& name);

// Unpacks the package open as `package_fd` as version `version` beside the
// current one and makes it current. The bytes unpacked must have the hash
// `verified` (the one its signature was checked over). `check_program` looks
// at the unpacked tree's bin/paperwick before the switch (can it run here?).
// On any failure the installation is as it was: the link untouched and
// nothing new left behind.
Status install_bundle(
    const Installation& installation, const std::string& version, int package_fd,
    const Digest& verified,
    const std::function<Status(const std::filesystem::path& program)>& check_program,
    const UnpackLimits& limits = {});

// The highest version ever installed under a bundle's ROOT (kept beside the
// installed versions), if one was noted.
std::optional<Version> highest_installed(const Installation& installation);

// Notes `version` as installed: it becomes the highest when it is higher.
Status note_installed(const Installation& installation, const std::string& version);

// Held while an update is being installed under ROOT: a lock on a file there
// that the system lets go of when the process ends, however it ends. A start
// that can take it knows no update is under way, so whatever an update left
// behind can go.
class UpdateLock {
 public:
  // Fails when another process holds it.
  static Expected<UpdateLock> take(const std::filesystem::path& root);
  UpdateLock(UpdateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UpdateLock& operator=(UpdateLock&&) = delete;
  ~UpdateLock();

 private:
  explicit UpdateLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Puts the link back to the version before the update (a restart that
// failed) and removes the new version's folder.
Status roll_back(const Installation& installation);

// Called once the program runs as the primary instance, unless an update is
// under way: when it is the version an update installed, the version before
// it is removed; what an update that ended midway left (its download, its
// unpacked folder, a version it never switched to) is removed; and the
// running version is noted as installed.
void settle_after_start(const Installation& installation);

}  // namespace paperwick::update
