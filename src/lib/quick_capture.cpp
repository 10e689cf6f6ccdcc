/*
 * Builds the note that the quick-capture shortcut stores: an empty "sun" note whose id and
 * timestamps come from clock readings. It also builds the failure text shown when storing that
 * note fails.
 */
#include "quick_capture.h"

#include <chrono>
#include <string>

namespace paperwick {

Json make_quick_capture_note(std::int64_t unix_nanos, std::int64_t unix_millis) {
  if (unix_nanos < 0) unix_nanos = 0;
  if (unix_millis < 0) unix_millis = 0;
  Json note = Json::object();
  // A reading of 1700000000123456789 ns gives the id "n1700000000123456789".
  note["id"] = "n" + std::to_string(unix_nanos);
  note["html"] = "";
  note["checklist"] = Json::array();
  note["strokes"] = Json::array();
  note["tags"] = Json::array();
  note["color"] = "sun";
  note["pinned"] = false;
  note["collapsed"] = false;
  note["createdAt"] = unix_millis;
  note["updatedAt"] = unix_millis;
  return note;
}

Json make_quick_capture_note_now() {
  using namespace std::chrono;
  // The clock is read twice, so the id's nanoseconds and the timestamps may come from slightly
  // different instants.
  auto nanos = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  auto millis = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return make_quick_capture_note(static_cast<std::int64_t>(nanos),
                                 static_cast<std::int64_t>(millis));
}

std::string quick_capture_failure_text(const std::string& reason) {
  return "The new note could not be saved: " + reason;
}

}  // namespace paperwick
