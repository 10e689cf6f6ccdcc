// The end of the program takes the processes it started with it. The web
// engine's processes normally leave when the program closes its connection to
// them, but one busy in a long task (a page that ran out of memory mappings
// was seen spinning) never looks, and outlives the program.
#pragma once

#include <chrono>

namespace paperwick {

// Asks every process this one started and that still runs to end (SIGTERM),
// waits up to `grace` for them, then kills those still there (SIGKILL) and
// reaps them. Returns how many it found.
int end_child_processes(std::chrono::milliseconds grace);

}  // namespace paperwick
