/*
 * Serves whole-file reads and writes for page script, which reaches files only through these
 * commands. Reading checks the size first, then reads in 64 KiB chunks and checks the limit again
 * as it goes. Writing resolves a symbolic link, writes to a hidden unique sibling, keeps the old
 * permissions, flushes and renames it over the target. The write command takes its path from a
 * percent-encoded "x-path" header rather than from JSON arguments. Both file commands check the
 * decoded path against the grants before any file is touched.
 */
#include "file_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <span>

#include "path_grants.h"
#include "pending_open.h"
#include "posix_io.h"
#include "utf8.h"

namespace paperwick {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {

Failure read_failure(const std::string& path, int err) {
  return Failure{"Could not read " + path + ": " + os_error_text(err)};
}

const char* kTooBig = "This file is too big to be a Paperwick file.";

}  // namespace

Expected<std::vector<std::uint8_t>> read_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return read_failure(path, errno);
  // The size is measured on the file a link names, so a file over 52428800 bytes is refused before
  // it is opened or read.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxExchangeFileBytes) return Failure{kTooBig};

  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return read_failure(path, errno);
  std::vector<std::uint8_t> data;
  // Reserving the measured size lets a file that has not changed fill the vector without any
  // reallocation.
  data.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failure(path, errno);
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
    // The file may have grown since it was measured.
    if (data.size() > kMaxExchangeFileBytes) return Failure{kTooBig};
  }
  return data;
}

Answer read_file_bytes(const std::string& path) { return answer_of(read_file(path)); }

Answer read_file_bytes_command(const Call& call) {
  return read_file_bytes(Args(call).string("path"));
}

std::optional<std::string> decode_x_path(const std::string& header) {
  for (unsigned char c : header) {
    // Any control byte other than tab, or any byte above 0x7E, rejects the whole header, so
    // non-ASCII path bytes must arrive percent-encoded.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < header.size();) {
    // Both hex digits must follow the percent sign: "a%2Fb" decodes to "a/b", while a trailing
    // "x%4" or "%zz" is kept literally.
    if (header[i] == '%' && i + 2 < header.size() && hex(header[i + 1]) >= 0 &&
        hex(header[i + 2]) >= 0) {
      bytes += static_cast<char>(hex(header[i + 1]) * 16 + hex(header[i + 2]));
      i += 3;
    } else {
      bytes += header[i];
      ++i;
    }
  }
  return utf8_lossy(bytes);
}

namespace {

Failure write_failure(const std::string& path, int err) {
  return Failure{"Could not write " + path + ": " + os_error_text(err)};
}

}  // namespace

Status write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  // An empty path fails as ENOENT without touching the filesystem.
  if (path.empty()) return write_failure(path, ENOENT);

  // Write through a link to the file it names, so the link itself stays.
  std::string target = path;
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0) {
    // The path itself is checked here, so a directory is refused before any temporary file exists.
    if (S_ISDIR(lst.st_mode)) return write_failure(path, EISDIR);
    if (S_ISLNK(lst.st_mode)) {
      char resolved[PATH_MAX];
      if (::realpath(path.c_str(), resolved) != nullptr) target = resolved;
    }
  }
  struct stat existing {};
  // The write-access check applies only to an existing regular file. Without it, a read-only file
  // could still be replaced, since the rename needs only permission on the folder.
  bool had_file = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  if (had_file && ::access(target.c_str(), W_OK) != 0) return write_failure(path, errno);

  std::string dir = ".";
  std::string base = target;
  if (auto slash = target.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : target.substr(0, slash);
    base = target.substr(slash + 1);
  }
  // The temporary file is a hidden sibling in the target's own folder, so the rename stays on one
  // filesystem: "/home/u/a.txt" gives "/home/u/.a.txt.XXXXXX", "/a" gives "/.a.XXXXXX" and "a"
  // gives ".a.XXXXXX".
  std::string tmp = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
  if (dir == ".") tmp = "." + base + ".XXXXXX";
  std::vector<char> tmpl(tmp.begin(), tmp.end());
  tmpl.push_back('\0');
  UniqueFd fd(::mkstemp(tmpl.data()));
  if (fd.get() < 0) return write_failure(path, errno);
  std::string tmp_path(tmpl.data());

  // Each failure after mkstemp removes the temporary file and reports the requested path rather
  // than the resolved target.
  auto abandon = [&](int err) {
    ::unlink(tmp_path.c_str());
    return write_failure(path, err);
  };
  // Keep the permissions of the file being replaced; new files get the usual ones.
  mode_t mode = had_file ? (existing.st_mode & 07777) : 0666;
  // mkstemp creates the file with mode 0600, so a new file gets 0666 minus the umask, which is
  // read by setting it and then restoring it.
  if (!had_file) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  if (::fchmod(fd.get(), mode) != 0) return abandon(errno);
  if (int err = write_all(
          fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
    return abandon(err);
  // The data is flushed before the rename, so after a crash the target holds the old or the new
  // bytes.
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (int err = fd.close()) return abandon(err);
  if (::rename(tmp_path.c_str(), target.c_str()) != 0) return abandon(errno);
  return ok_status();
}

Answer write_file_bytes(const Call& call) {
  // JSON arguments mean the call did not carry a raw body.
  if (call.args) return Answer::fail("expected raw bytes");
  auto header = call.headers.find("x-path");
  if (header == call.headers.end()) return Answer::fail("missing path");
  std::optional<std::string> path = decode_x_path(header->second);
  if (!path) return Answer::fail("missing path");
  return answer_of(write_file(*path, call.bytes));
}

namespace {

// Page script reaches only the files the user handed over in this run.
Answer read_granted(const HostContext& ctx, const Call& call) {
  std::string path = Args(call).string("path");
  // Without a grant registry every read is refused.
  if (ctx.grants == nullptr || !ctx.grants->may_read(path)) return Answer::fail(read_refusal(path));
  return read_file_bytes(path);
}

Answer write_granted(const HostContext& ctx, const Call& call) {
  // The shape errors ("expected raw bytes", "missing path") come first.
  auto header = call.headers.find("x-path");
  if (call.args || header == call.headers.end()) return write_file_bytes(call);
  std::optional<std::string> path = decode_x_path(header->second);
  // An undecodable header is passed on to write_file_bytes so the caller gets its "missing path"
  // text rather than a refusal.
  if (!path) return write_file_bytes(call);
  if (ctx.grants == nullptr || !ctx.grants->may_write(*path))
    return Answer::fail(write_refusal(*path));
  return write_file_bytes(call);
}

}  // namespace

void add_file_commands(Registry& r) {
  constexpr Access any = Access::AnyWindow;
  r.sync("read_file_bytes", any, read_granted);
  r.sync("write_file_bytes", any, write_granted);
  r.sync("take_pending_open", any,
         [](HostContext& ctx, const Call&) { return Answer::ok(Json(ctx.pending->take())); });
}

}  // namespace paperwick
