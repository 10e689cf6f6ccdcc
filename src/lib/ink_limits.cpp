/*
 * Clamps a note's ink numbers in place, walking each stroke to its "size" and to the first three
 * entries of each point: x and y to plus or minus kInkMaxCoord, the third to the pressure range.
 * Notes that are not objects, missing or non-array strokes or points, and non-number entries are
 * passed over.
 */
#include "ink_limits.h"

#include <algorithm>

namespace paperwick {

namespace {

// An out-of-range value is replaced by the bound as a double, so a size of 50 becomes 32.0. A
// non-number is left unchanged.
void clamp_number(Json& v, double lo, double hi) {
  if (!v.is_number()) return;
  const double d = v.get<double>();
  // Integers inside the limits stay integers, as the page wrote them.
  if (d < lo) {
    v = lo;
  } else if (d > hi) {
    v = hi;
  }
}

}  // namespace

void clamp_ink(Json& note) {
  if (!note.is_object()) return;
  auto strokes = note.find("strokes");
  if (strokes == note.end() || !strokes->is_array()) return;
  for (Json& stroke : *strokes) {
    if (!stroke.is_object()) continue;
    if (auto size = stroke.find("size"); size != stroke.end()) {
      clamp_number(*size, kInkMinSize, kInkMaxSize);
    }
    auto points = stroke.find("points");
    if (points == stroke.end() || !points->is_array()) continue;
    for (Json& point : *points) {
      if (!point.is_array()) continue;
      // Entries after the third in a point are never touched.
      const std::size_t n = std::min<std::size_t>(point.size(), 3);
      for (std::size_t i = 0; i < n; ++i) {
        if (i < 2) {
          clamp_number(point[i], -kInkMaxCoord, kInkMaxCoord);
        } else {
          clamp_number(point[i], kInkMinPressure, kInkMaxPressure);
        }
      }
    }
  }
}

}  // namespace paperwick
