/*
 * Checks RectD helpers: union treats the null rectangle as nothing, but the zero rectangle as a
 * real point at the origin. Disjoint rectangles intersect in null, and standardising turns
 * negative sizes positive.
 */
#include "platform/geometry.h"

#include <gtest/gtest.h>

namespace ovel::platform {
namespace {

TEST(RectDTest, NullIsTheNeutralElementOfUnion) {
  RectD a{-1920, 0, 1920, 1080};
  EXPECT_EQ(RectUnion(RectD::Null(), a), a);
  EXPECT_EQ(RectUnion(a, RectD::Null()), a);
  // The union spans x -1920 to 1440 (width 3360), and its height is the larger one, 1080.
  EXPECT_EQ(RectUnion(a, RectD{0, 0, 1440, 900}), (RectD{-1920, 0, 3360, 1080}));
}

TEST(RectDTest, ZeroRectangleIsEmptyButNotNullAndStillJoinsAUnion) {
  EXPECT_TRUE(RectIsEmpty(RectD::Zero()));
  EXPECT_FALSE(RectIsNull(RectD::Zero()));
  // Starting a union from the zero rectangle (not null) pulls in the origin.
  EXPECT_EQ(RectUnion(RectD::Zero(), RectD{100, 100, 10, 10}), (RectD{0, 0, 110, 110}));
}

TEST(RectDTest, DisjointRectanglesIntersectInNull) {
  EXPECT_TRUE(RectIsNull(RectIntersection(RectD{0, 0, 10, 10}, RectD{20, 0, 10, 10})));
  // The overlap runs from x 1440 to 1940 and y 100 to 700, so width 500 and height 600.
  EXPECT_EQ(RectIntersection(RectD{1140, 100, 800, 600}, RectD{1440, 0, 1920, 1080}),
            (RectD{1440, 100, 500, 600}));
}

TEST(RectDTest, NegativeSizesAreStandardised) {
  RectD r{100, 100, -50, -20};
  // The origin moves back by each negative size: 100-50=50 and 100-20=80.
  EXPECT_EQ(RectStandardize(r), (RectD{50, 80, 50, 20}));
  EXPECT_TRUE(r.Contains(PointD{60, 90}));
}

}  // namespace
}  // namespace ovel::platform
