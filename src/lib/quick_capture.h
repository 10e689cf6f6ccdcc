// The note that the quick-capture shortcut makes.
#pragma once

#include <cstdint>
#include <string>

#include "interfaces.h"

namespace paperwick {

// A new empty "sun" note with id "n" + `unix_nanos` and both times `unix_millis`.
// Negative clock readings count as 0.
Json make_quick_capture_note(std::int64_t unix_nanos, std::int64_t unix_millis);

// The same, from the system clock (read twice, as nanoseconds and as milliseconds).
Json make_quick_capture_note_now();

// What the user is told when the shortcut's note could not be stored.
std::string quick_capture_failure_text(const std::string& reason);

// Tells held-down shortcuts from fresh presses: the shortcut fires on a press
// only when its key was up before, however the key repeat is reported.
class PressLatch {
 public:
  // True when this press should fire.
  bool press() {
    if (down_) return false;
    down_ = true;
    return true;
  }
  void release() { down_ = false; }

 private:
  bool down_ = false;
};

}  // namespace paperwick
