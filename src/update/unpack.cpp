/*
 * Unpacks a gzip tar stream with libarchive into a new folder, dropping the archive's single top
 * folder and refusing names, links and entry types that could lead out of that folder.
 * unpack_bundle makes the folder and connects libarchive to a FileSource, which reads the file by
 * offset and hashes every piece. It then runs unpack_into over the entries; given a digest, it
 * reads on to the file's end and compares hashes. Any failure in that sequence removes the folder
 * again.
 */
#include "unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace paperwick::update {

namespace fs = std::filesystem;

namespace {

Failure bad(const std::string& why) {
  return Failure{"The update package could not be unpacked: " + why};
}

// The parts of a name inside the archive; nothing when it is absolute or
// climbs with "..". "." parts and repeated slashes are dropped.
bool relative_parts(std::string_view name, std::vector<std::string>& parts) {
  // "a//./b/" gives "a", "b", while "." or "./" gives no parts but still returns true. The loop
  // runs once past a trailing slash and sees the empty piece there.
  parts.clear();
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Makes the folders down to `dir` (relative parts under `root`), each a real
// folder, never a link.
Status make_dirs(const fs::path& root, const std::vector<std::string>& parts, std::size_t count) {
  fs::path at = root;
  for (std::size_t i = 0; i < count; ++i) {
    at /= parts[i];
    struct stat st {};
    // lstat does not follow links, so a link already standing where a folder is needed is refused
    // rather than walked through. An existing real folder is kept.
    if (lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return bad("\"" + parts[i] + "\" is used both as a folder and as something else.");
      continue;
    }
    if (mkdir(at.c_str(), 0755) != 0)
      return bad("cannot make a folder: " + std::generic_category().message(errno));
  }
  return ok_status();
}

struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};

Status unpack_into(archive* a, const fs::path& dest, const UnpackLimits& limits) {
  std::string top;
  std::uint64_t total = 0;
  std::uint64_t entries = 0;
  std::vector<std::string> parts;
  std::vector<char> buf(1 << 16);
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK)
      return bad(archive_error_string(a) ? archive_error_string(a) : "it is not a .tar.gz file.");
    if (++entries > limits.max_entries) return bad("it holds too many files.");
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    if (!relative_parts(name, parts))
      return bad("the name \"" + name + "\" points outside the program's folder.");
    // Entries such as "./" name nothing and are skipped; they neither set nor test the top folder.
    if (parts.empty()) continue;
    // The first named entry fixes the top folder, and every later entry must lie under the same
    // one. That folder is then cut off, so "pw-0.2/bin/x" lands at dest/bin/x.
    if (top.empty()) top = parts.front();
    if (parts.front() != top) return bad("it holds more than one top folder.");
    parts.erase(parts.begin());
    if (archive_entry_hardlink(entry) != nullptr) return bad("\"" + name + "\" is a hard link.");
    mode_t type = archive_entry_filetype(entry);
    // The top folder itself has no parts left, since dest already stands for it.
    if (parts.empty()) {
      if (type != AE_IFDIR) return bad("its top entry is not a folder.");
      continue;
    }
    fs::path target = dest;
    for (const auto& p : parts) target /= p;

    if (type == AE_IFDIR) {
      if (Status made = make_dirs(dest, parts, parts.size()); !made) return made;
      continue;
    }
    // The parent folders are made first, from every part except the entry's own name.
    if (Status made = make_dirs(dest, parts, parts.size() - 1); !made) return made;
    if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      std::vector<std::string> link_parts;
      // Only links that lead down from their own folder: "a/b", never
      // "/x", "../x" or ".".
      if (!link || !relative_parts(link, link_parts) || link_parts.empty())
        return bad("the link \"" + name + "\" points outside the program's folder.");
      // symlink fails when the name exists already, so a repeated name cannot replace an earlier
      // entry.
      if (symlink(link, target.c_str()) != 0)
        return bad("cannot make the link \"" + name +
                   "\": " + std::generic_category().message(errno));
      continue;
    }
    if (type != AE_IFREG) return bad("\"" + name + "\" is a device, pipe or socket, not a file.");

    // Any execute bit in the archive gives 0755, and otherwise the mode is 0644; the archive's
    // other permission bits are not kept.
    mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    // O_EXCL makes a second entry with the same name fail with EEXIST. O_NOFOLLOW keeps the write
    // from going through a link placed at this name.
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) return bad("\"" + name + "\" is in it twice.");
      return bad("cannot write \"" + name + "\": " + std::generic_category().message(errno));
    }
    // Closes the file when this entry is done, or when any return leaves early.
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
    for (;;) {
      la_ssize_t got = archive_read_data(a, buf.data(), buf.size());
      if (got < 0) return bad(archive_error_string(a) ? archive_error_string(a) : "it is damaged.");
      if (got == 0) break;
      // The byte limit counts the unpacked data of all files together and is checked before each
      // piece is written.
      total += static_cast<std::uint64_t>(got);
      if (total > limits.max_bytes) return bad("it unpacks to more than Paperwick accepts.");
      const char* p = buf.data();
      std::size_t left = static_cast<std::size_t>(got);
      // write can take fewer bytes than asked; the loop writes the rest and retries after a
      // signal.
      while (left > 0) {
        ssize_t w = write(fd, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          return bad("cannot write \"" + name + "\": " + std::generic_category().message(errno));
        }
        p += w;
        left -= static_cast<std::size_t>(w);
      }
    }
    if (fsync(fd) != 0)
      return bad("cannot write \"" + name + "\": " + std::generic_category().message(errno));
  }
  if (top.empty()) return bad("it is empty.");
  return ok_status();
}

// Feeds libarchive from an open file by offset, hashing each piece read.
struct FileSource {
  int fd = -1;
  off_t offset = 0;
  Hasher hasher;
  std::vector<char> buf = std::vector<char>(1 << 16);
  int error = 0;

  // Returns the bytes read at the current offset and moves past them. It returns 0 at the end of
  // the file, and -1 with errno kept in error. pread ignores the descriptor's own position, so
  // reading starts at offset 0 whatever that position is.
  la_ssize_t read_piece(const void** out) {
    for (;;) {
      ssize_t got = pread(fd, buf.data(), buf.size(), offset);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        error = errno;
        return -1;
      }
      offset += got;
      hasher.update(reinterpret_cast<const std::uint8_t*>(buf.data()),
                    static_cast<std::size_t>(got));
      *out = buf.data();
      return got;
    }
  }
};

}  // namespace

Status unpack_bundle(int archive_fd, const fs::path& dest, const UnpackLimits& limits,
                     const Digest* verified) {
  // mkdir fails when dest exists already, so an existing folder is never unpacked into, nor
  // removed on failure.
  if (mkdir(dest.c_str(), 0755) != 0)
    return bad("cannot make " + dest.string() + ": " + std::generic_category().message(errno));
  auto source = std::make_unique<FileSource>();
  source->fd = archive_fd;
  Status done = [&]() -> Status {
    ReadArchive reader;
    archive_read_support_filter_gzip(reader.a);
    archive_read_support_format_tar(reader.a);
    // Turns a read failure into a libarchive error carrying the saved errno, so
    // archive_error_string can report it.
    auto read = [](archive* a, void* data, const void** out) -> la_ssize_t {
      auto* src = static_cast<FileSource*>(data);
      la_ssize_t got = src->read_piece(out);
      if (got < 0) archive_set_error(a, src->error, "%s", std::strerror(src->error));
      return got;
    };
    if (archive_read_open(reader.a, source.get(), nullptr, read, nullptr) != ARCHIVE_OK)
      return bad(archive_error_string(reader.a) ? archive_error_string(reader.a)
                                                : "it cannot be opened.");
    if (Status unpacked = unpack_into(reader.a, dest, limits); !unpacked) return unpacked;
    if (!verified) return ok_status();
    // The rest of the file after the archive's end counts as well.
    const void* ignored = nullptr;
    // got starts at 1 only to enter the loop, which runs until read_piece returns 0; the hash then
    // covers the whole file.
    for (la_ssize_t got = 1; got > 0;) {
      got = source->read_piece(&ignored);
      if (got < 0)
        return bad("cannot read it again: " + std::generic_category().message(source->error));
    }
    if (source->hasher.finish() != *verified)
      return bad("it was changed after its signature was checked.");
    return ok_status();
  }();
  // Only failures after dest was made reach this point, so the removal touches only the folder
  // this call created.
  if (!done) {
    std::error_code ec;
    fs::remove_all(dest, ec);
  }
  return done;
}

Status unpack_bundle(const fs::path& archive_path, const fs::path& dest,
                     const UnpackLimits& limits) {
  int fd = open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return bad("cannot open " + archive_path.string() + ": " +
               std::generic_category().message(errno));
  Status done = unpack_bundle(fd, dest, limits, nullptr);
  close(fd);
  return done;
}

}  // namespace paperwick::update
