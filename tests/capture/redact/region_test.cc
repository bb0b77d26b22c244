#include "capture/redact/region.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>

namespace ovel::capture::redact {
namespace {

using base::Rect;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Far-apart single pixels that merge with nothing, to push a region past 64 rectangles.
void addFillers(Region& r, int n) {
  for (int i = 0; i < n; ++i) r.Union(Rect{1000 + 3 * i, 1000 + 3 * i, 1001 + 3 * i, 1001 + 3 * i});
}

std::set<std::pair<int, int>> pixels(const std::vector<Rect>& rects) {
  std::set<std::pair<int, int>> out;
  for (const Rect& r : rects) {
    for (int y = r.Top; y < r.Bottom; ++y) {
      for (int x = r.Left; x < r.Right; ++x) out.insert({x, y});
    }
  }
  return out;
}

TEST(RegionTest, UnionSkipsEmptyRectangles) {
  Region r = NewRegion();
  r.Union(Rect{0, 0, 0, 10});
  r.Union(Rect{5, 5, 4, 9});
  EXPECT_TRUE(r.Rects.empty());
  r.Union(Rect{0, 0, 1, 1});
  EXPECT_THAT(r.Rects, ElementsAre(Rect{0, 0, 1, 1}));
}

TEST(RegionTest, TheSixtyFifthRectangleRunsOneMergingPass) {
  Region r = NewRegion();
  for (int i = 0; i < 64; ++i) r.Union(Rect{i, 0, i + 1, 1});
  EXPECT_EQ(r.Rects.size(), 64u);
  r.Union(Rect{64, 0, 65, 1});
  EXPECT_THAT(r.Rects, ElementsAre(Rect{0, 0, 65, 1}));
}

TEST(RegionTest, MergesSideBySideAndStackedRectanglesOfTheSameSpan) {
  Region r = NewRegion();
  r.Union(Rect{0, 0, 10, 10});
  r.Union(Rect{10, 0, 20, 10});
  r.Union(Rect{30, 0, 40, 10});
  r.Union(Rect{30, 10, 40, 20});
  addFillers(r, 61);
  ASSERT_EQ(r.Rects.size(), 63u);
  EXPECT_EQ(r.Rects[0], (Rect{0, 0, 20, 10}));
  EXPECT_EQ(r.Rects[1], (Rect{30, 0, 40, 20}));
}

TEST(RegionTest, KeepsTouchingRectanglesWithDifferentRowsApart) {
  Region r = NewRegion();
  r.Union(Rect{0, 0, 10, 10});
  r.Union(Rect{10, 5, 20, 15});
  addFillers(r, 63);
  ASSERT_EQ(r.Rects.size(), 65u);
  EXPECT_EQ(r.Rects[0], (Rect{0, 0, 10, 10}));
  EXPECT_EQ(r.Rects[1], (Rect{10, 5, 20, 15}));
}

TEST(RegionTest, MergingNeverAddsArea) {
  Region r = NewRegion();
  r.Union(Rect{0, 0, 10, 10});
  r.Union(Rect{5, 5, 15, 15});   // overlaps, but its bounding box would add two corners
  r.Union(Rect{2, 2, 4, 4});     // inside the first: absorbed
  r.Union(Rect{0, 0, 10, 30});   // holds the first: swallows it
  addFillers(r, 61);
  EXPECT_EQ(r.Rects[0], (Rect{0, 0, 10, 30}));
  EXPECT_EQ(r.Rects[1], (Rect{5, 5, 15, 15}));
  EXPECT_EQ(r.Rects.size(), 63u);
}

TEST(RegionTest, CoalescingKeepsTheCoveredPixelsOfRandomRegions) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pos(0, 40), len(1, 12);
  for (int round = 0; round < 200; ++round) {
    std::vector<Rect> added;
    Region r = NewRegion();
    for (int i = 0; i < 70; ++i) {
      Rect rect = Rect::FromXYWH(pos(rng), pos(rng), len(rng), len(rng));
      added.push_back(rect);
      r.Union(rect);
    }
    ASSERT_EQ(pixels(r.Rects), pixels(added)) << "round " << round;
  }
}

TEST(RegionTest, SubtractCutsEveryRectangle) {
  Region r = NewRegion();
  r.Union(Rect{0, 0, 10, 10});
  r.Subtract(Rect{3, 3, 6, 6});
  EXPECT_THAT(r.Rects, ElementsAre(Rect{0, 0, 10, 3}, Rect{0, 6, 10, 10}, Rect{0, 3, 3, 6},
                                   Rect{6, 3, 10, 6}));
  r.Subtract(Rect{0, 0, 0, 0});
  EXPECT_EQ(r.Rects.size(), 4u);
}

TEST(RegionTest, SubtractingEverythingEmptiesTheRegionAndUnionStartsAgain) {
  Region r = NewRegion();
  r.Union(Rect{0, 0, 10, 10});
  r.Union(Rect{20, 20, 30, 30});
  r.Subtract(Rect{-5, -5, 50, 50});
  EXPECT_TRUE(r.Rects.empty());
  r.Union(Rect{1, 1, 2, 2});
  EXPECT_THAT(r.Rects, ElementsAre(Rect{1, 1, 2, 2}));
}

}  // namespace
}  // namespace ovel::capture::redact
