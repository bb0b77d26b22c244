/*
 * Checks CoverageGrid against a pixel-set model: each Cover call must hand back, as
 * non-overlapping rectangles, the part of its rectangle inside the canvas that no earlier call
 * covered. A randomized test replays thirty rectangles a round over several tile sides and a
 * canvas at negative coordinates. One test pins how TileSideFor picks a side from the canvas and
 * window sizes. One spans the whole int range to reach the grid's arithmetic at its limits.
 */
#include "capture/redact/coverage_grid.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "support/pixels.h"

namespace ovel::capture::redact {
namespace {

using base::Rect;

using ::ovel::testing::Pixels;

// Each window's uncovered parts are exactly its pixels inside the canvas that no earlier window
// holds, without overlaps, whatever the tile size and wherever the canvas lies.
TEST(CoverageGridTest, UncoveredPartsAreWhatNoEarlierWindowHolds) {
  struct Case {
    Rect canvas;
    int tileSide;
  };
  // Sides of 1 and 1000 reach the extremes: one pixel a tile, and one tile larger than the 90 by
  // 70 canvas.
  const Case cases[] = {{Rect{0, 0, 90, 70}, 1},   {Rect{0, 0, 90, 70}, 7},
                        {Rect{0, 0, 90, 70}, 32},  {Rect{0, 0, 90, 70}, 1000},
                        {Rect{-37, -11, 50, 61}, 9}};
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pos(-60, 110), len(0, 45);
  for (const Case& c : cases) {
    for (int round = 0; round < 40; ++round) {
      CoverageGrid grid(c.canvas, c.tileSide);
      std::set<std::pair<int, int>> covered;
      for (int i = 0; i < 30; ++i) {
        const Rect r = Rect::FromXYWH(pos(rng), pos(rng), len(rng), len(rng));
        std::vector<Rect> uncovered;
        grid.Cover(r, &uncovered);
        std::set<std::pair<int, int>> want;
        // Expected: the rectangle clipped to the canvas, less every pixel handed out earlier this
        // round.
        for (const auto& p : Pixels({r.Intersect(c.canvas)})) {
          if (!covered.count(p)) want.insert(p);
        }
        // A pixel set hides duplicates, so a summed area equal to its size is what proves the
        // parts are disjoint.
        size_t area = 0;
        for (const Rect& u : uncovered) area += static_cast<size_t>(u.Area());
        ASSERT_EQ(Pixels(uncovered), want) << "tile " << c.tileSide << " round " << round;
        ASSERT_EQ(area, want.size()) << "overlapping parts, tile " << c.tileSide;
        for (const auto& p : want) covered.insert(p);
      }
    }
  }
}

TEST(CoverageGridTest, TileSideFollowsTheWindowsWithinItsLimits) {
  const Rect canvas{0, 0, 5120, 2880};
  EXPECT_EQ(CoverageGrid::TileSideFor(canvas, {}), 5120);           // one tile
  EXPECT_EQ(CoverageGrid::TileSideFor(canvas, {60, 70, 80}), 140);  // twice the median
  EXPECT_EQ(CoverageGrid::TileSideFor(canvas, {1, 2, 3}), 40);      // at most 128 tiles an edge
  // Twice the median is 2 and 100 / 128 is below 1, so the expected 32 is a floor under the side.
  EXPECT_EQ(CoverageGrid::TileSideFor(Rect{0, 0, 100, 100}, {1}), 32);
  EXPECT_EQ(CoverageGrid::TileSideFor(canvas, {9000}), 5120);       // never past the canvas
}

TEST(CoverageGridTest, ACanvasAcrossTheWholeCoordinateRangeStaysWithinItsTiles) {
  const Rect canvas{INT_MIN, INT_MIN, INT_MAX, INT_MAX};
  CoverageGrid grid(canvas, 1);
  std::vector<Rect> uncovered;
  grid.Cover(Rect{-5, -5, 5, 5}, &uncovered);
  EXPECT_EQ(Pixels(uncovered).size(), 100u);
  uncovered.clear();
  grid.Cover(canvas, &uncovered);
  EXPECT_FALSE(uncovered.empty());
  for (const Rect& u : uncovered) EXPECT_FALSE(u.Overlaps(Rect{-5, -5, 5, 5})) << u;
  uncovered.clear();
  grid.Cover(Rect{-5, -5, 5, 5}, &uncovered);
  EXPECT_TRUE(uncovered.empty());
}

}  // namespace
}  // namespace ovel::capture::redact
