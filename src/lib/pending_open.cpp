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

std::string utf8_lossy(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  auto cont = [&](std::size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = p[i];
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // No overlong forms (E0 80..9F) and no surrogates (ED A0..BF).
      if (cont(i + 1) && cont(i + 2) && !(c == 0xE0 && p[i + 1] < 0xA0) &&
          !(c == 0xED && p[i + 1] > 0x9F))
        len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (cont(i + 1) && cont(i + 2) && cont(i + 3) && !(c == 0xF0 && p[i + 1] < 0x90) &&
          !(c == 0xF4 && p[i + 1] > 0x8F))
        len = 4;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Skip the maximal valid prefix of the broken sequence as one unit.
      ++i;
      if (c >= 0xC2 && c <= 0xF4) {
        std::size_t want = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
        for (std::size_t k = 0; k < want && cont(i); ++k) {
          if (k == 0 && ((c == 0xE0 && p[i] < 0xA0) || (c == 0xED && p[i] > 0x9F) ||
                         (c == 0xF0 && p[i] < 0x90) || (c == 0xF4 && p[i] > 0x8F)))
            break;
          ++i;
        }
      }
      continue;
    }
    out.append(s, i, len);
    i += len;
  }
  return out;
}

std::vector<std::string> launch_candidates(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (!argv[i].starts_with("-")) out.push_back(utf8_lossy(argv[i]));
  }
  return out;
}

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

bool ends_with_extension(const std::string& path) {
  static const std::string ext = ".paperwick";
  if (path.size() < ext.size()) return false;
  std::string tail = path.substr(path.size() - ext.size());
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ext;
}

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
  try {
    events.emit(event::kAppOpenPath, Json(kept));
  } catch (...) {
    // Delivery is best effort; the queue is what the board reads.
  }
  if (raise_board) raise_board();
}

}  // namespace paperwick
