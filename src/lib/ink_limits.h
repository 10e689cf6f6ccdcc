// The limits of a note's ink. The pages draw pen sizes 2, 4 and 8 at
// pressures 0.05 to 1 inside a note's content area; a note that a page hands
// over with values far beyond these (read from a hostile file, or sent by a
// page that went wrong) would paint one huge blot and stretch the note
// without end. The same limits hold in the pages (INK_LIMITS in ui/model).
#pragma once

#include "interfaces.h"

namespace paperwick {

inline constexpr double kInkMinSize = 0.5;
inline constexpr double kInkMaxSize = 32;
// x and y lie within plus or minus this many CSS pixels.
inline constexpr double kInkMaxCoord = 20000;
inline constexpr double kInkMinPressure = 0.05;
inline constexpr double kInkMaxPressure = 1;

// Pulls the numbers of the note's ink strokes inside the limits: each
// stroke's "size", and the x, y and pressure of each point. Anything that is
// not a number, or not where a stroke's number stands, is left as it is (the
// pages skip a stroke they cannot draw); nothing else of the note changes.
void clamp_ink(Json& note);

}  // namespace paperwick
