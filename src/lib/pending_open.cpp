/*
 * Takes paths from the command line of the first start or of a later start and keeps only existing
 * regular files ending in ".paperwick". It queues them in a locked `PendingOpen` for the board to
 * `take`. `handleOpenPaths` grants read access to the kept paths before queueing and announcing
 * them. That way the page can already read a file when it reacts to the event. The event may fail
 * to arrive, but the queue still holds every accepted path.
 */
#include "pending_open.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "contract.h"
#include "path_grants.h"

namespace paperwick {

void PendingOpen::append(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  paths_.insert(paths_.end(), paths.begin(), paths.end());
}

std::vector<std::string> PendingOpen::take() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.swap(paths_);
  return out;
}

// Index 0, the program path, is skipped. Any argument starting with "-", a lone "-" included, is
// dropped.
std::vector<std::string> launch_candidates(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (!argv[i].starts_with("-")) out.push_back(utf8_lossy(argv[i]));
  }
  return out;
}

// With cwd "/home/u" and argument "a.paperwick", the result is "/home/u/a.paperwick". With cwd
// "/", no second slash is added. An empty cwd leaves relative paths unchanged.
std::vector<std::string> second_start_candidates(const std::vector<std::string>& argv,
                                                 const std::string& cwd) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg.starts_with("-")) continue;
    if (arg.starts_with("/") || cwd.empty()) {
      out.push_back(utf8_lossy(arg));
    } else {
      std::string joined = cwd;
      if (!joined.ends_with("/")) joined += "/";
      out.push_back(utf8_lossy(joined + arg));
    }
  }
  return out;
}

namespace {

// Lowers a copy of the last ten characters and compares it with the lower-case extension.
bool ends_with_extension(const std::string& path) {
  static const std::string ext = ".paperwick";
  if (path.size() < ext.size()) return false;
  std::string tail = path.substr(path.size() - ext.size());
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ext;
}

// stat follows symbolic links, so a link to a regular file passes. Directories, missing paths and
// other file kinds fail.
bool is_existing_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<std::string> accepted_paths(const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (const std::string& p : candidates) {
    if (ends_with_extension(p) && is_existing_file(p)) out.push_back(p);
  }
  return out;
}

// The order matters: grants first, then the queue, then the event, then raising the board.
// Anything that reacts to the event finds the paths both readable and queued.
void handleOpenPaths(PendingOpen& pending, EventSink& events,
                     const std::function<void()>& raise_board,
                     const std::vector<std::string>& candidates, PathGrants* grants) {
  if (candidates.empty()) return;
  std::vector<std::string> kept = accepted_paths(candidates);
  if (kept.empty()) return;
  if (grants != nullptr) {
    for (const std::string& path : kept) grants->allow_read(path);
  }
  pending.append(kept);
  // `emit` may throw. It is swallowed because the paths are already queued.
  try {
    events.emit(event::kAppOpenPath, Json(kept));
  } catch (...) {
    // Delivery is best effort; the queue is what the board reads.
  }
  if (raise_board) raise_board();
}

}  // namespace paperwick
