/*
 * Keeps two sets of granted paths, one for reading and one for writing, behind one mutex, with
 * every path reduced to its `grant_key` form before it is stored or looked up. The `allow_*`
 * methods add keys and the `may_*` methods test for them. `record_dialog_choice` turns a file
 * dialog's answer into such a grant. Each call reads the current working directory afresh, so a
 * relative path maps to the same key only while that directory stays the same.
 */
#include "path_grants.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

namespace paperwick {

namespace {

// Starts with a 4096-byte buffer and doubles it on ERANGE until the buffer passes 1 MiB, so the
// largest tried is 2 MiB. Any other getcwd failure, or a longer path, gives "/".
std::string working_directory() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return "/";
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

// Compares the last ten characters case-blind: only the path's characters are lowered, since
// `kExt` is already lower case. So "a.PaperWick" matches.
bool has_exchange_extension(const std::string& path) {
  static constexpr std::string_view kExt = ".paperwick";
  if (path.size() < kExt.size()) return false;
  return std::equal(
      kExt.begin(), kExt.end(), path.end() - static_cast<std::ptrdiff_t>(kExt.size()),
      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

}  // namespace

// Trace: path "notes//./a.paperwick" with cwd "/home/u" becomes "/home/u/notes//./a.paperwick" and
// then "/home/u/notes/a.paperwick". A trailing slash is dropped, and a path with no parts left
// gives "/".
std::string grant_key(std::string_view path, std::string_view cwd) {
  std::string full;
  if (!path.starts_with('/')) {
    full = cwd;
    full += '/';
  }
  full += path;
  std::string out;
  std::size_t i = 0;
  while (i < full.size()) {
    std::size_t next = full.find('/', i);
    if (next == std::string::npos) next = full.size();
    std::string_view part(full.data() + i, next - i);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    i = next + 1;
  }
  return out.empty() ? "/" : out;
}

void PathGrants::allow_read(const std::string& path) {
  if (path.empty()) return;
  std::lock_guard lock(mutex_);
  read_.insert(grant_key(path, working_directory()));
}

void PathGrants::allow_write(const std::string& path) {
  if (path.empty()) return;
  std::lock_guard lock(mutex_);
  write_.insert(grant_key(path, working_directory()));
}

bool PathGrants::may_read(const std::string& path) const {
  if (path.empty()) return false;
  std::lock_guard lock(mutex_);
  return read_.contains(grant_key(path, working_directory()));
}

bool PathGrants::may_write(const std::string& path) const {
  if (path.empty()) return false;
  std::lock_guard lock(mutex_);
  return write_.contains(grant_key(path, working_directory()));
}

// Only a JSON string answer names a file; null or any other kind grants nothing.
void PathGrants::record_dialog_choice(std::string_view command, const Answer& answer) {
  if (answer.kind != Answer::Kind::Json || !answer.json.is_string()) return;
  const std::string path = answer.json.get<std::string>();
  if (command == "dialog_open") {
    allow_read(path);
  } else if (command == "dialog_save") {
    allow_write(path);
    // The export adds the extension to a name typed without it.
    if (!has_exchange_extension(path)) allow_write(path + ".paperwick");
  }
}

std::string read_refusal(const std::string& path) {
  return "Could not read " + path + ": Paperwick opens only files you chose or opened with it.";
}

std::string write_refusal(const std::string& path) {
  return "Could not write " + path +
         ": Paperwick saves only to files you chose in its save dialog.";
}

}  // namespace paperwick
