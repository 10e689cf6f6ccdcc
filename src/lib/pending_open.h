// Exchange files handed to the program on its command lines, waiting for the board.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces.h"
#include "utf8.h"

namespace paperwick {

// The queue of accepted paths, in arrival order, behind one lock.
class PendingOpen {
 public:
  void append(const std::vector<std::string>& paths);
  // Moves every queued path out, leaving the queue empty.
  std::vector<std::string> take();

 private:
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

// The first start's own arguments: the program path and every "-" option
// dropped; relative paths stay relative.
std::vector<std::string> launch_candidates(const std::vector<std::string>& argv);

// A second start's arguments: as above, and each relative path joined to that
// start's working directory.
std::vector<std::string> second_start_candidates(const std::vector<std::string>& argv,
                                                 const std::string& cwd);

// Keeps the paths that end in ".paperwick" (any case) and name an existing
// file (links followed), in order.
std::vector<std::string> accepted_paths(const std::vector<std::string>& candidates);

class PathGrants;

// Queues the accepted candidates, lets the page read them (`grants`),
// announces them with `app-open-path` and raises the board. Does nothing at
// all when none is accepted.
void handleOpenPaths(PendingOpen& pending, EventSink& events,
                     const std::function<void()>& raise_board,
                     const std::vector<std::string>& candidates, PathGrants* grants = nullptr);

}  // namespace paperwick
