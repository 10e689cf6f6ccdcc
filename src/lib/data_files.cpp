#include "data_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "json_io.h"
#include "posix_io.h"

namespace paperwick {
namespace fs = std::filesystem;

namespace {

Failure errno_failure() { return Failure{system_error_text(errno)}; }

}  // namespace

std::string system_error_text(int error_number) {
  return std::generic_category().message(error_number);
}

std::error_code system_rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

Expected<fs::path> user_folder(const char* xdg_variable, const fs::path& under_home,
                               std::string_view what) {
  const char* xdg = std::getenv(xdg_variable);
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  std::string home_dir = home != nullptr && home[0] == '/' ? home : "";
  if (home_dir.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
      home_dir = pw->pw_dir;
    }
  }
  if (home_dir.empty() || home_dir[0] != '/') {
    return Failure{"could not find the user's home folder for " + std::string(what)};
  }
  return fs::path(home_dir) / under_home;
}

Expected<fs::path> data_folder() {
  auto base = user_folder("XDG_DATA_HOME", fs::path(".local") / "share", "the data files");
  if (!base) return base;
  return *base / kAppId;
}

Expected<fs::path> data_file_path(std::string_view name) {
  auto folder = data_folder();
  if (!folder) return folder;
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return Failure{ec.message()};
  // create_directories reports success when a file of that name is in the way.
  if (!fs::is_directory(*folder, ec)) return Failure{system_error_text(ENOTDIR)};
  return *folder / fs::path(name);
}

fs::path temporary_sibling(const fs::path& target) {
  fs::path tmp = target;
  tmp += ".tmp";
  return tmp;
}

Status write_bytes_atomic(const fs::path& target, std::string_view bytes, const RenameFn& rename) {
  return write_pieces_atomic(target, std::span<const std::string_view>(&bytes, 1), rename);
}

namespace {

// The file a write to `target` replaces: the file a symbolic link names, so
// that the link stays and the data goes where it points; `target` itself
// otherwise, and for a link that names nothing.
fs::path write_destination(const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
  char resolved[PATH_MAX];
  if (::realpath(target.c_str(), resolved) == nullptr) return target;
  return fs::path(resolved);
}

// Creates the temporary file for a write to `destination`: its temporary
// sibling as a rule. A folder left in that place (which no write of ours
// makes) is removed when empty; when it holds anything, it is left alone and
// a sibling with a unique name is used instead. `path` is set to the file made.
int open_temporary(const fs::path& destination, fs::path& path) {
  path = temporary_sibling(destination);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0 || errno != EISDIR) return fd;
  if (::rmdir(path.c_str()) == 0) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  std::string pattern = path.string() + "-XXXXXX";
  fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    errno = EISDIR;
    return -1;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  path = pattern;
  return fd;
}

}  // namespace

Status write_pieces_atomic(const fs::path& target, std::span<const std::string_view> pieces,
                           const RenameFn& rename) {
  const fs::path destination = write_destination(target);
  fs::path tmp;
  {
    UniqueFd fd(open_temporary(destination, tmp));
    if (fd.get() < 0) return errno_failure();
    for (std::string_view piece : pieces) {
      if (int err = write_all(fd.get(), piece)) return Failure{system_error_text(err)};
    }
    // Flushed before the rename, so that after a crash the target holds
    // either the old or the new content, never an empty file.
    if (::fsync(fd.get()) != 0) return errno_failure();
    if (int err = fd.close()) return Failure{system_error_text(err)};
  }
  if (std::error_code ec = rename(tmp, destination)) return Failure{ec.message()};
  // Make the rename itself durable. The new content is in place already, so a
  // failure here does not make the write a failure.
  fs::path folder = destination.parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return ok_status();
}

Status write_json_atomic(const fs::path& target, const Json& value, const RenameFn& rename) {
  auto text = to_json_text(value);
  if (!text) return Failure{text.error()};
  return write_bytes_atomic(target, *text, rename);
}

Expected<FileText> read_existing_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileText{};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno_failure();
  std::size_t size_hint = 0;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    size_hint = static_cast<std::size_t>(st.st_size);
  }
  FileText result;
  result.exists = true;
  // One byte beyond the expected size, so that the end shows in one read.
  std::size_t capacity = std::max<std::size_t>(size_hint + 1, 1 << 16);
  result.data_.reset(new char[capacity]);
  std::size_t used = 0;
  for (;;) {
    if (used == capacity) {
      std::unique_ptr<char[]> bigger(new char[capacity * 2]);
      std::memcpy(bigger.get(), result.data_.get(), used);
      result.data_ = std::move(bigger);
      capacity *= 2;
    }
    ssize_t n = ::read(fd.get(), result.data_.get() + used, capacity - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure();
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  result.size_ = used;
  return result;
}

}  // namespace paperwick
