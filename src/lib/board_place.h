// Where the board window stood and how large it was, kept between starts in
// board.json in the data folder (the notes' windows have layout.json). The
// numbers are the window manager's: the frame's top-left corner and the
// window's size, in logical pixels; `maximized` says it was maximised, the
// rectangle then being the one it comes back to when unmaximised.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "interfaces.h"
#include "result.h"

namespace paperwick {

inline constexpr const char* kBoardPlaceFile = "board.json";

struct BoardPlace {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool maximized = false;
  bool operator==(const BoardPlace&) const = default;
};

// A monitor's work area, logical pixels.
struct Area {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};

// The place a board.json value holds, or nothing when it holds none that can
// be used: x and y whole numbers, w and h whole numbers above 0, all within
// plus or minus 1,000,000; `maximized` read by truthiness of a boolean.
std::optional<BoardPlace> board_place_from_json(const Json& value);
Json board_place_json(const BoardPlace& place);

// Reads board.json; nothing when it is missing or holds no usable place.
std::optional<BoardPlace> load_board_place();
// Writes board.json through a temporary file and a rename.
Status save_board_place(const BoardPlace& place);

// The place fitted into today's screens: into the work area it overlaps most
// (the first when it overlaps none), no larger than that area and no smaller
// than min_w by min_h (or the area), moved, never shrunk further, to lie
// wholly inside it. With no usable area, the place as it is.
BoardPlace fit_board_place(const BoardPlace& place, const std::vector<Area>& areas, int min_w,
                           int min_h);

}  // namespace paperwick
