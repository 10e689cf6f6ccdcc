/*
 * Reads, writes and fits the board window's saved rectangle. Loading goes from the data file
 * through JSON parsing to a checked BoardPlace, and any failure along the way gives nothing.
 * Saving turns the place back into the same five keys. The fitting step is separate, done against
 * the monitor work areas of the moment.
 */
#include "board_place.h"

#include <algorithm>
#include <cstdint>

#include "data_files.h"
#include "json_io.h"

namespace paperwick {

namespace {

constexpr std::int64_t kLimit = 1'000'000;

// Unsigned values are clamped to kLimit + 1 before the cast, so a huge value such as 5000000000
// cannot wrap negative; it becomes 1000001 and is rejected.
std::optional<int> whole(const Json& value, const char* key, std::int64_t lowest) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_number_integer()) return std::nullopt;
  const std::int64_t v =
      it->is_number_unsigned()
          ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                it->get<std::uint64_t>(), static_cast<std::uint64_t>(kLimit) + 1))
          : it->get<std::int64_t>();
  if (v < lowest || v > kLimit) return std::nullopt;
  return static_cast<int>(v);
}

// Intersection area in 64 bits; for example, a place at 0,0 of 100 by 100 and an area at 50,50 of
// 200 by 200 give 50 × 50 = 2500, and disjoint rectangles give 0.
std::int64_t overlap(const BoardPlace& p, const Area& a) {
  const std::int64_t w =
      std::min<std::int64_t>(std::int64_t{p.x} + p.w, std::int64_t{a.x} + a.w) - std::max(p.x, a.x);
  const std::int64_t h =
      std::min<std::int64_t>(std::int64_t{p.y} + p.h, std::int64_t{a.y} + a.h) - std::max(p.y, a.y);
  return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

std::optional<BoardPlace> board_place_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto x = whole(value, "x", -kLimit);
  auto y = whole(value, "y", -kLimit);
  auto w = whole(value, "w", 1);
  auto h = whole(value, "h", 1);
  if (!x || !y || !w || !h) return std::nullopt;
  BoardPlace place{*x, *y, *w, *h, false};
  auto max = value.find("maximized");
  place.maximized = max != value.end() && max->is_boolean() && max->get<bool>();
  return place;
}

Json board_place_json(const BoardPlace& place) {
  return Json{{"x", place.x},
              {"y", place.y},
              {"w", place.w},
              {"h", place.h},
              {"maximized", place.maximized}};
}

std::optional<BoardPlace> load_board_place() {
  auto path = data_file_path(kBoardPlaceFile);
  if (!path) return std::nullopt;
  auto read = read_existing_file(*path);
  if (!read || !read->exists) return std::nullopt;
  auto value = parse_json(read->text());
  if (!value) return std::nullopt;
  return board_place_from_json(*value);
}

Status save_board_place(const BoardPlace& place) {
  auto path = data_file_path(kBoardPlaceFile);
  if (!path) return Failure{path.error()};
  return write_json_atomic(*path, board_place_json(place));
}

BoardPlace fit_board_place(const BoardPlace& place, const std::vector<Area>& areas, int min_w,
                           int min_h) {
  const Area* best = nullptr;
  // Starting below zero lets the first usable area win even with no overlap, and a tie keeps the
  // earlier area.
  std::int64_t best_overlap = -1;
  for (const Area& a : areas) {
    if (a.w <= 0 || a.h <= 0) continue;
    const std::int64_t o = overlap(place, a);
    if (o > best_overlap) {
      best = &a;
      best_overlap = o;
    }
  }
  if (!best) return place;
  BoardPlace out = place;
  // With min_w 400, an area 300 wide and a place 1000 wide, the width is max(300, 300) = 300.
  out.w = std::max(std::min(min_w, best->w), std::min(place.w, best->w));
  out.h = std::max(std::min(min_h, best->h), std::min(place.h, best->h));
  // With the area at x 0, 1920 wide, a width of 800 and a place at x 1500, x becomes min(1500,
  // 1120) = 1120.
  out.x = std::min(std::max(place.x, best->x), best->x + best->w - out.w);
  out.y = std::min(std::max(place.y, best->y), best->y + best->h - out.h);
  return out;
}

}  // namespace paperwick
