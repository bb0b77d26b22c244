/*
 * Checks Region's Union and Subtract, and the BandedRegion beneath them, against plain pixel sets.
 * Results are judged by coverage and by the banded shape expectBanded demands: non-empty, pairwise
 * disjoint rectangles ordered by top, then left. A randomized run mixes unions, subtractions and
 * intersections. The other tests pin the merging of rectangles that line up, Locate's three
 * answers, copy and move behaviour, and coordinates spanning the whole int range.
 */
#include "capture/redact/region.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <set>
#include <utility>

#include "base/banded_region.h"
#include "support/pixels.h"

namespace ovel::capture::redact {
namespace {

using base::BandedRegion;
using base::Rect;
using ::testing::ElementsAre;

using ::ovel::testing::Pixels;

// Banded: none empty, top to bottom and then left to right, none overlapping.
void expectBanded(const std::vector<Rect>& rects) {
  for (size_t i = 0; i < rects.size(); ++i) {
    ASSERT_FALSE(rects[i].Empty()) << rects[i];
    for (size_t j = i + 1; j < rects.size(); ++j) {
      ASSERT_FALSE(rects[i].Overlaps(rects[j])) << rects[i] << " and " << rects[j];
      // The strict order also rules out two rectangles sharing top and left, which could only
      // happen if they overlapped.
      ASSERT_TRUE(rects[i].Top < rects[j].Top ||
                  (rects[i].Top == rects[j].Top && rects[i].Left < rects[j].Left))
          << rects[i] << " before " << rects[j];
    }
  }
}

TEST(RegionTest, UnionSkipsEmptyRectangles) {
  Region r = NewRegion();
  // Zero width here, and Right below Left in the next: both are empty, so neither is kept.
  r.Union(Rect{0, 0, 0, 10});
  r.Union(Rect{5, 5, 4, 9});
  EXPECT_TRUE(r.Rects.empty());
  r.Union(Rect{0, 0, 1, 1});
  EXPECT_THAT(r.Rects, ElementsAre(Rect{0, 0, 1, 1}));
}

TEST(RegionTest, SubtractLeavesTheOtherPixelsAsDisjointRectangles) {
  Region r = NewRegion();
  r.Union(Rect{0, 0, 10, 10});
  r.Union(Rect{5, 5, 15, 15});  // overlaps the first
  // The hole from 3 to 6 cuts both squares, including part of their overlap at 5 to 6.
  r.Subtract(Rect{3, 3, 6, 6});
  std::set<std::pair<int, int>> want = Pixels({Rect{0, 0, 10, 10}, Rect{5, 5, 15, 15}});
  for (const auto& p : Pixels({Rect{3, 3, 6, 6}})) want.erase(p);
  EXPECT_EQ(Pixels(r.Rects), want);
  expectBanded(r.Rects);
  const size_t count = r.Rects.size();
  // Subtracting an empty rectangle must leave the rectangles split as they were.
  r.Subtract(Rect{0, 0, 0, 0});
  EXPECT_EQ(r.Rects.size(), count);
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

// Random unions, subtractions and intersections against a set of pixels: the banded region always
// holds exactly those pixels, as disjoint banded rectangles, and merges what lines up.
TEST(BandedRegionTest, HoldsExactlyThePixelsOfRandomUnionsAndSubtractions) {
  std::mt19937 rng(7);
  // op 0 to 2 subtracts, 3 intersects and 4 to 9 unions, so regions mostly grow.
  std::uniform_int_distribution<int> pos(-5, 40), len(0, 14), op(0, 9);
  for (int round = 0; round < 300; ++round) {
    BandedRegion region;
    std::set<std::pair<int, int>> want;
    for (int i = 0; i < 40; ++i) {
      const Rect r = Rect::FromXYWH(pos(rng), pos(rng), len(rng), len(rng));
      const int which = op(rng);
      if (which < 3) {
        region.Subtract(r);
        for (const auto& p : Pixels({r})) want.erase(p);
      } else if (which == 3) {
        // r widened by 10 on the left and top and by 15 on the right and bottom, so the
        // intersection trims the region without usually emptying it.
        const Rect wide = Rect::FromXYWH(r.Left - 10, r.Top - 10, r.Width() + 25, r.Height() + 25);
        region.Intersect(wide);
        const std::set<std::pair<int, int>> kept = Pixels({wide});
        std::erase_if(want, [&](const auto& p) { return !kept.contains(p); });
      } else {
        region.Union(r);
        for (const auto& p : Pixels({r})) want.insert(p);
      }
    }
    const std::vector<Rect> rects = region.Rects();
    ASSERT_EQ(Pixels(rects), want) << "round " << round;
    ASSERT_NO_FATAL_FAILURE(expectBanded(rects)) << "round " << round;
    ASSERT_EQ(region.Empty(), want.empty());
    // A region rebuilt from its own rectangles must compare equal.
    ASSERT_EQ(region, BandedRegion(rects)) << "round " << round;
  }
}

TEST(BandedRegionTest, MergesRectanglesThatLineUp) {
  // The two squares make one 20-wide band over y 0 to 10, and the band below spans the same x, so
  // the bands merge into one rectangle.
  const std::vector<Rect> rects = {Rect{0, 0, 10, 10}, Rect{10, 0, 20, 10}, Rect{0, 10, 20, 30}};
  EXPECT_THAT(BandedRegion(rects).Rects(), ElementsAre(Rect{0, 0, 20, 30}));
}

TEST(BandedRegionTest, LocatesRectanglesAgainstTheSet) {
  BandedRegion region(Rect{0, 0, 10, 10});
  region.Union(Rect{20, 0, 30, 10});
  EXPECT_EQ(region.Locate(Rect{2, 2, 8, 8}), BandedRegion::Overlap::kInside);
  EXPECT_EQ(region.Locate(Rect{12, 2, 18, 8}), BandedRegion::Overlap::kOutside);
  EXPECT_EQ(region.Locate(Rect{5, 2, 25, 8}), BandedRegion::Overlap::kPartly);
  // An empty rectangle is outside even where it sits within the set.
  EXPECT_EQ(region.Locate(Rect{5, 5, 5, 5}), BandedRegion::Overlap::kOutside);
}

TEST(BandedRegionTest, CopiesAreIndependentAndMovesLeaveTheSourceEmpty) {
  BandedRegion a(Rect{0, 0, 10, 10});
  a.Union(Rect{20, 20, 30, 30});  // two rectangles: storage of its own
  BandedRegion copy = a;
  copy.Subtract(Rect{0, 0, 10, 10});
  EXPECT_EQ(a.RectCount(), 2);
  EXPECT_EQ(copy.RectCount(), 1);
  BandedRegion moved = std::move(a);
  EXPECT_EQ(moved.RectCount(), 2);
  EXPECT_TRUE(a.Empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  a = std::move(moved);
  EXPECT_EQ(a.RectCount(), 2);
  a = copy;
  EXPECT_EQ(a, copy);
}

TEST(BandedRegionTest, KeepsTheFullRangeOfCoordinates) {
  // Its width and height do not fit in an int.
  const Rect huge{INT_MIN, INT_MIN, INT_MAX, INT_MAX};
  BandedRegion region(huge);
  region.Subtract(Rect{0, 0, 10, 10});
  // Everything up to -1, -1 stays inside after the hole at the origin.
  EXPECT_EQ(region.Locate(Rect{INT_MIN, INT_MIN, -1, -1}), BandedRegion::Overlap::kInside);
  EXPECT_EQ(region.Locate(Rect{1, 1, 2, 2}), BandedRegion::Overlap::kOutside);
  // Filling the hole must merge back into the single original rectangle.
  region.Union(Rect{0, 0, 10, 10});
  EXPECT_THAT(region.Rects(), ElementsAre(huge));
}

}  // namespace
}  // namespace ovel::capture::redact
