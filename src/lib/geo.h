// Placement of a new note window, and the note-window command's arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dispatcher.h"

namespace paperwick {

// Outer top-left corner and inner size, in physical pixels.
struct Geo {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool operator==(const Geo&) const = default;
};

// Reads a Geo given as {x,y,w,h} or [x,y,w,h] of whole numbers that fit
// their types. Throws std::invalid_argument with the JSON reader's
// description otherwise.
Geo parse_geo(const Json& value);

// The label of a note's window: "note-" followed by the id when the id is
// made of Unicode letters and digits, "-", "/", ":" and "_" only; otherwise
// "note-~" followed by the id's UTF-8 bytes in lower-case hexadecimal, so that
// every stored note, whatever its id, has a window label of its own.
std::string note_window_label(std::string_view id);

// The page a note window loads: index.html?note= and the id, percent-encoded.
std::string note_window_page(std::string_view id);

// Whether a window may use the window-shell operations (board and notes only).
bool shell_access_allowed(const std::string& label);

// Opens (or raises) note windows; the shell implements it.
class NoteWindows {
 public:
  virtual ~NoteWindows() = default;
  // Raises the window when it is open, else creates it. Returns the window
  // creation error text on failure.
  virtual std::optional<std::string> open_note_window(const std::string& id, bool always_on_top,
                                                      const std::optional<Geo>& geo) = 0;
};

// The `open_note_window` command: reads id, alwaysOnTop and geo (argument
// errors are thrown as ArgumentError), then asks the shell.
Answer open_note_window_command(NoteWindows& windows, const Call& call);

}  // namespace paperwick
