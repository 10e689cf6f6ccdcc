// The updater service: asks the update server whether a newer version is
// published, and downloads, checks and installs it. Its calls block (network,
// unpacking); the window shell makes them on a worker thread and hands the
// results to the pages.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "fetch.h"
#include "install.h"
#include "interfaces.h"
#include "minisign.h"
#include "release.h"
#include "result.h"
#include "signed_release.h"

namespace paperwick::update {

struct UpdaterConfig {
  // Where the release description is published.
  std::string endpoint;
  // The key packages must be signed with (base64 of a minisign public key file).
  std::string public_key;
  // The running program's version.
  std::string running_version;
  // The platform key of this system: the processor the program was built for.
  std::string target = build_target();
  // Plain http from loopback addresses (test servers); never in a release build.
  bool allow_loopback_http = false;
  std::uint64_t max_package_bytes = 256ull << 20;
  UnpackLimits unpack_limits;
  // Seconds without progress (connecting or reading) before a fetch gives up.
  unsigned timeout_seconds = 30;
  // The longest the release description and the package may take as a whole.
  unsigned description_deadline_seconds = 60;
  unsigned package_deadline_seconds = 30 * 60;
};

// What the check hands to the page.
struct Offer {
  std::int64_t rid = 0;
  std::string version;
  std::string body;
  std::string date;
  std::string current_version;
  // This copy is updated by the system's package manager: the page only
  // tells that the version exists.
  bool package_manager = false;
  Json to_json() const;
};

// A download's progress, as the page hears it: "Started" with the announced
// length (or null), "Progress" with each piece's length, "Finished".
using ProgressFn = std::function<void(const std::string& event, const Json& data)>;
// Looks at an unpacked program before it is made current.
using ProgramCheck = std::function<Status(const std::filesystem::path& program)>;

class Updater {
 public:
  Updater(UpdaterConfig config, Installation installation, ProgramCheck check_program);

  // Nothing when no version newer than the running one, and than any
  // installed before, is offered. Fails on any network or description
  // problem, and when the offer's signature is not by the configured key or
  // its trusted comment does not name this version, target and kind.
  Expected<std::optional<Offer>> check();

  // Downloads the offer's package into the install folder, checks its
  // signature and installs it. On failure nothing is left behind and the
  // installed program is as it was.
  Status download_and_install(std::int64_t rid, const ProgressFn& progress);

  // Forgets an offer.
  void close(std::int64_t rid);

  // Whether an update was installed by this run (a restart starts it).
  bool installed() const { return installed_.load(); }
  const Installation& installation() const { return installation_; }

  // Stops a download in progress (the program is ending).
  void cancel() { cancel_.store(true); }

 private:
  UpdaterConfig config_;
  Installation installation_;
  ProgramCheck check_program_;
  // The offer's signature, once its trusted comment is known to match it.
  Expected<Signature> signature_for(const PublicKey& key, const std::string& version,
                                    const PlatformEntry& entry) const;
  // The version an offer must be newer than.
  Expected<Version> floor() const;

  std::mutex mutex_;
  std::map<std::int64_t, std::pair<std::string, PlatformEntry>> offers_;
  std::int64_t next_rid_ = 1;
  bool busy_ = false;
  std::atomic<bool> installed_{false};
  std::atomic<bool> cancel_{false};
};

}  // namespace paperwick::update
