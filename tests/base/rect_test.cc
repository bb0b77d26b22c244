/*
 * Tests Rect arithmetic with edges given as left, top, right, bottom: subtraction into strips,
 * intersection, union, an area that does not overflow int, and conversion from doubles.
 */
#include "base/rect.h"

#include <gtest/gtest.h>

namespace ovel::base {
namespace {

TEST(RectTest, SubtractGivesStripsInOrder) {
  const Rect a{0, 0, 10, 10};
  EXPECT_EQ(RectSubtract(a, Rect{3, 3, 6, 6}),
            (std::vector<Rect>{{0, 0, 10, 3}, {0, 6, 10, 10}, {0, 3, 3, 6}, {6, 3, 10, 6}}));
  EXPECT_EQ(RectSubtract(a, Rect{20, 20, 30, 30}), (std::vector<Rect>{a}));
  EXPECT_TRUE(RectSubtract(a, Rect{-5, -5, 15, 15}).empty());
  // An empty rectangle minus anything is itself.
  EXPECT_EQ(RectSubtract(Rect{5, 5, 5, 9}, a), (std::vector<Rect>{Rect{5, 5, 5, 9}}));
}

TEST(RectTest, IntersectUnionAndArea) {
  // Disjoint rectangles intersect to the empty Rect{}.
  EXPECT_EQ(Rect({0, 0, 10, 10}).Intersect({20, 20, 30, 30}), Rect{});
  EXPECT_EQ(Rect({0, 0, 10, 10}).Intersect({5, -5, 15, 5}), (Rect{5, 0, 10, 5}));
  EXPECT_EQ(Rect({0, 0, 10, 10}).Union({20, 20, 30, 30}), (Rect{0, 0, 30, 30}));
  // Union with an empty rectangle ignores it instead of stretching out to the origin.
  EXPECT_EQ(Rect{}.Union({1, 2, 3, 4}), (Rect{1, 2, 3, 4}));
  // 100000 by 100000 exceeds the int range, so the area is computed in 64 bits.
  EXPECT_EQ((Rect{0, 0, 100000, 100000}.Area()), 10000000000LL);
}

TEST(RectTest, FromDoublesTruncatesTowardZero) {
  // The arguments are x, y, width and height, each truncated before adding: 10.5 and 20.9 give 10
  // and 20, so the right edge is 30.
  EXPECT_EQ(Rect::FromDoubles(10.5, 100.6, 20.9, 30.2), (Rect{10, 100, 30, 130}));
  EXPECT_EQ(Rect::FromDoubles(-10.5, -0.6, 5.5, 5.5), (Rect{-10, 0, -5, 5}));
  // A value beyond the int range clamps to the int maximum.
  EXPECT_EQ(Rect::FromDoubles(1e300, 0, 1, 1).Left, std::numeric_limits<int>::max());
}

}  // namespace
}  // namespace ovel::base
