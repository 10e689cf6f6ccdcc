/*
 * Tests the saved board window place: reading it from JSON, fitting it to the current monitors'
 * areas with a 520 by 400 minimum size, and saving and loading it inside a temporary data home.
 */
#include "board_place.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace paperwick {
namespace {

using namespace paperwick::testing;

// All four of x, y, w and h must be integers, and w and h positive. A value too large, such as
// 99999999999, or a non-object gives none. A non-boolean "maximized" reads as false.
TEST(BoardPlace, ReadsOnlyAUsablePlace) {
  struct Case {
    const char* json;
    std::optional<BoardPlace> want;
  };
  const Case cases[] = {
      {R"({"x": -1200, "y": 40, "w": 960, "h": 680, "maximized": true})",
       BoardPlace{-1200, 40, 960, 680, true}},
      {R"({"x": 10, "y": 20, "w": 900, "h": 600, "maximized": "yes"})",
       BoardPlace{10, 20, 900, 600, false}},
      {R"({"x": 10, "y": 20, "w": 900})", std::nullopt},
      {R"({"x": 10, "y": 20, "w": 0, "h": 600})", std::nullopt},
      {R"({"x": 10.5, "y": 20, "w": 900, "h": 600})", std::nullopt},
      {R"({"x": "10", "y": 20, "w": 900, "h": 600})", std::nullopt},
      {R"({"x": 10, "y": 20, "w": 99999999999, "h": 600})", std::nullopt},
      {R"({"x": 10, "y": 20, "w": 18446744073709551615, "h": 600})", std::nullopt},
      {R"([10, 20, 900, 600])", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(board_place_from_json(Json::parse(c.json)), c.want) << c.json;
}

// A place inside any area stays where it is. One off every area moves to the first area's right
// edge: 1920 - 960 = 960, with y kept. One larger than the area shrinks to it at its origin. One
// below 520 by 400 grows to that size.
TEST(BoardPlace, ComesBackInsideTodaysScreens) {
  const std::vector<Area> two{{0, 0, 1920, 1040}, {1920, 0, 1280, 1000}};
  struct Case {
    BoardPlace place;
    std::vector<Area> areas;
    BoardPlace want;
  };
  const Case cases[] = {
      // Where it was, on either monitor.
      {{100, 50, 960, 680}, two, {100, 50, 960, 680}},
      {{2000, 100, 960, 680}, two, {2000, 100, 960, 680}},
      // On a monitor that is gone: the first one's right edge.
      {{5000, 100, 960, 680}, two, {960, 100, 960, 680}},
      // Larger than the screen: as large as it; smaller than the board may be: that size.
      {{-50, 0, 3000, 2000}, two, {0, 0, 1920, 1040}},
      {{10, 10, 100, 100}, two, {10, 10, 520, 400}},
      // No screen reported: as stored.
      {{5000, 100, 960, 680}, {}, {5000, 100, 960, 680}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_board_place(c.place, c.areas, 520, 400), c.want) << c.place.x << "," << c.place.y;
  }
}

// No file and a file that is not JSON both load as none.
TEST(BoardPlace, SavedPlaceIsReadBackAndABadFileReadsAsNone) {
  TempDataHome home;
  EXPECT_EQ(load_board_place(), std::nullopt);
  const BoardPlace place{30, 40, 800, 600, false};
  ASSERT_TRUE(save_board_place(place).ok());
  EXPECT_EQ(load_board_place(), place);
  write_text(home.file(kBoardPlaceFile), "{");
  EXPECT_EQ(load_board_place(), std::nullopt);
}

}  // namespace
}  // namespace paperwick
