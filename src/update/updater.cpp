/*
 * Decides whether the update server offers a newer release for this copy and, on request,
 * downloads, checks and installs it. check fetches and parses the description, compares it with
 * the higher of the running and installed versions, and records the chosen platform entry under a
 * new rid in offers_. download_and_install takes that rid and checks the signer and trusted
 * comment again. It then downloads to a file of its own while hashing, verifies the hash and hands
 * the same open file to install_bundle. mutex_ guards offers_, next_rid_ and busy_, and busy_ lets
 * only one install run at a time.
 */
#include "updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace paperwick::update {

namespace fs = std::filesystem;

Json Offer::to_json() const {
  return Json{{"rid", rid},
              {"version", version},
              {"body", body},
              {"date", date},
              {"currentVersion", current_version},
              {"packageManager", package_manager}};
}

Updater::Updater(UpdaterConfig config, Installation installation, ProgramCheck check_program)
    : config_(std::move(config)),
      installation_(std::move(installation)),
      check_program_(std::move(check_program)) {}

Expected<Version> Updater::floor() const {
  auto running = parse_version(config_.running_version);
  if (!running)
    return Failure{"The running version \"" + config_.running_version +
                   "\" is not a version number."};
  auto highest = highest_installed(installation_);
  if (highest && compare_versions(*highest, *running) > 0) return *highest;
  return *running;
}

// Parses the entry's signature, requires this key and the prehashed form, and checks the key's
// signature over the trusted comment. It then requires that comment to name this version and this
// target.
Expected<Signature> Updater::signature_for(const PublicKey& key, const std::string& version,
                                           const PlatformEntry& entry) const {
  auto signature = parse_signature(entry.signature);
  if (!signature) return Failure{signature.error()};
  if (Status signer = check_signer(key, *signature); !signer) return Failure{signer.error()};
  if (Status comment = check_trusted_comment(key, *signature); !comment)
    return Failure{comment.error()};
  auto signed_for = parse_trusted_comment(signature->trusted_comment);
  if (!signed_for)
    return Failure{"The update's signature does not say which release it is for (\"" +
                   signature->trusted_comment.substr(0, 100) + "\")."};
  // A copy that installs the package needs the kind it installs; one that
  // only hears of the version takes any package of that release.
  const bool installs = installation_.kind == InstallKind::Bundle;
  // For a bundle copy the kind must match too, so a "deb" package signed for the same version and
  // target is refused.
  if (signed_for->version != version || signed_for->target != config_.target ||
      (installs && signed_for->kind != kind_name(installation_.kind)))
    return Failure{"The update's package is signed as Paperwick " + signed_for->version + " for " +
                   signed_for->target + " (" + signed_for->kind + "), not as the " + version +
                   " on offer for " + config_.target +
                   (installs ? std::string(" (") + kind_name(installation_.kind) + ")" : "") + "."};
  return signature;
}

Expected<std::optional<Offer>> Updater::check() {
  auto floor_version = floor();
  if (!floor_version) return Failure{floor_version.error()};
  FetchOptions options;
  options.max_bytes = kMaxDescription;
  options.allow_loopback_http = config_.allow_loopback_http;
  options.timeout_seconds = config_.timeout_seconds;
  options.deadline_seconds = config_.description_deadline_seconds;
  options.cancel = &cancel_;
  auto body = fetch_text(config_.endpoint, options);
  if (!body) return Failure{body.error()};
  auto release = parse_release(*body);
  if (!release) return Failure{release.error()};
  // An equal or older release gives no offer: with a floor of 0.2.0, a release of 0.2.0 yields an
  // empty optional, not a failure.
  if (compare_versions(release->parsed, *floor_version) <= 0) return std::optional<Offer>{};
  auto entry = platform_entry(*release, config_.target, kind_name(installation_.kind));
  if (!entry) return Failure{entry.error()};
  // A signature by this key must be for this release. One that cannot be by
  // it (another key, the legacy form, not a signature) can never install:
  // the install says why before anything is downloaded.
  auto key = parse_public_key(config_.public_key);
  if (!key) return Failure{key.error()};
  // The full check runs here only when the signature parses and names this key in the prehashed
  // form. If that check fails, no offer is made at all.
  if (auto parsed = parse_signature(entry->signature); parsed && check_signer(*key, *parsed)) {
    if (auto signature = signature_for(*key, release->version, *entry); !signature)
      return Failure{signature.error()};
  }

  // The lock is taken only after the network fetch, so a slow server does not hold up close or
  // download_and_install.
  std::lock_guard lock(mutex_);
  Offer offer;
  offer.rid = next_rid_++;
  offer.version = release->version;
  offer.body = release->notes;
  offer.date = release->pub_date;
  offer.current_version = config_.running_version;
  offer.package_manager = installation_.kind == InstallKind::PackageManager;
  // Keeps the version and entry this rid refers to; download_and_install reads them from here, not
  // from a new fetch.
  offers_[offer.rid] = {release->version, *entry};
  return std::optional<Offer>(offer);
}

void Updater::close(std::int64_t rid) {
  std::lock_guard lock(mutex_);
  offers_.erase(rid);
}

Status Updater::download_and_install(std::int64_t rid, const ProgressFn& progress) {
  std::string version;
  PlatformEntry entry;
  {
    std::lock_guard lock(mutex_);
    auto it = offers_.find(rid);
    if (it == offers_.end())
      return Failure{"This update is no longer on offer; start Paperwick again to check anew."};
    // busy_ is set under the same lock as these checks, so two calls, with the same rid or with
    // different ones, cannot both start.
    if (busy_) return Failure{"An update is being installed already."};
    if (installed_)
      return Failure{"An update was installed already; Paperwick starts it when it restarts."};
    version = it->second.first;
    entry = it->second.second;
    busy_ = true;
  }
  // Clears busy_ on every return from here on, whether it succeeds or fails.
  struct Idle {
    Updater& u;
    ~Idle() {
      std::lock_guard lock(u.mutex_);
      u.busy_ = false;
    }
  } idle{*this};

  // What this copy can do, and whose signature it takes, is known before
  // anything is downloaded.
  if (installation_.kind == InstallKind::PackageManager) return Failure{kPackageManagerText};
  if (installation_.kind != InstallKind::Bundle) return Failure{kUnmanagedText};
  auto key = parse_public_key(config_.public_key);
  if (!key) return Failure{key.error()};
  auto signature = signature_for(*key, version, entry);
  if (!signature) return Failure{signature.error()};
  if (!usable_folder_name(version))
    return Failure{"The update's version \"" + version + "\" is not usable as a folder name."};
  // One update at a time under ROOT; and versions only move forward, also
  // past what another session installed since the check.
  auto update_lock = UpdateLock::take(installation_.root);
  if (!update_lock) return Failure{update_lock.error()};
  // The floor is read again with the update lock held, so an install that finished in the meantime
  // counts.
  auto floor_version = floor();
  if (!floor_version) return Failure{floor_version.error()};
  if (auto offered = parse_version(version);
      !offered || compare_versions(*offered, *floor_version) <= 0)
    return Failure{"Paperwick " + version + " is not newer than the version installed already."};

  // The package goes to a file of its own beside the installed versions.
  fs::path package =
      installation_.root / (".download-" + version + "-" + std::to_string(getpid()) + ".tar.gz");
  // The pid in the name keeps two processes apart. A leftover file with the same name is removed
  // first, so that O_EXCL can create it anew.
  std::error_code ec;
  fs::remove(package, ec);
  int fd = open(package.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return Failure{"The update could not be saved in " + installation_.root.string() + ": " +
                   std::generic_category().message(errno)};
  // Closes and deletes the downloaded file on every return, success included; this happens after
  // install_bundle has used the descriptor.
  struct Cleanup {
    int fd;
    fs::path path;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      std::error_code e;
      fs::remove(path, e);
    }
  } cleanup{fd, package};

  FetchOptions options;
  options.max_bytes = config_.max_package_bytes;
  options.allow_loopback_http = config_.allow_loopback_http;
  options.timeout_seconds = config_.timeout_seconds;
  options.deadline_seconds = config_.package_deadline_seconds;
  options.cancel = &cancel_;
  Hasher hasher;
  // The first callback reports the length when the server gives one. The second hashes each chunk
  // and writes all of it, retrying after a signal, before it reports progress.
  Status fetched = fetch_stream(
      entry.url, options,
      [&](std::optional<std::uint64_t> length) {
        progress("Started", Json{{"contentLength", length ? Json(*length) : Json(nullptr)}});
      },
      [&](const std::uint8_t* data, std::size_t size) -> Status {
        hasher.update(data, size);
        const std::uint8_t* p = data;
        std::size_t left = size;
        while (left > 0) {
          ssize_t w = write(cleanup.fd, p, left);
          if (w < 0) {
            if (errno == EINTR) continue;
            return Failure{"The update could not be saved: " +
                           std::generic_category().message(errno)};
          }
          p += w;
          left -= static_cast<std::size_t>(w);
        }
        progress("Progress", Json{{"chunkLength", size}});
        return ok_status();
      });
  if (!fetched) return fetched;
  // The data is flushed to disk before it is verified and unpacked.
  if (fsync(cleanup.fd) != 0) {
    return Failure{"The update could not be saved: " + std::generic_category().message(errno)};
  }
  progress("Finished", nullptr);

  // The same open file is unpacked, and hashed again as it is read: the
  // bytes installed are the bytes whose signature was checked.
  const Digest digest = hasher.finish();
  // The signature is checked over the hash of exactly the bytes written to the file.
  if (Status verified = verify(*key, *signature, digest); !verified) return verified;
  if (Status done = install_bundle(installation_, version, cleanup.fd, digest, check_program_,
                                   config_.unpack_limits);
      !done)
    return done;
  installed_ = true;
  return ok_status();
}

}  // namespace paperwick::update
