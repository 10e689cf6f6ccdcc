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
#include <string>

#include "result.h"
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

// Unpacks `package` as version `version` beside the current one and makes it
// current. `check_program` looks at the unpacked tree's bin/paperwick before
// the switch (can it run here?). On any failure the installation is as it
// was: the link untouched and nothing new left behind.
Status install_bundle(
    const Installation& installation, const std::string& version,
    const std::filesystem::path& package,
    const std::function<Status(const std::filesystem::path& program)>& check_program,
    const UnpackLimits& limits = {});

// Puts the link back to the version before the update (a restart that
// failed) and removes the new version's folder.
Status roll_back(const Installation& installation);

// Called once the program runs as the primary instance: when it is the
// version an update installed, the version before it is removed.
void settle_after_start(const Installation& installation);

}  // namespace paperwick::update
