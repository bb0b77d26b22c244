#include "capture/geometry_tracker.h"

#include <gtest/gtest.h>

#include "capture/fake_display_geometry.h"
#include "capture/log_recorder.h"

namespace ovel::capture {
namespace {

using namespace std::chrono_literals;
using testing::FakeDisplayGeometry;
using testing::LogRecorder;

class GeometryTrackerTest : public ::testing::Test {
 protected:
  GeometryTrackerTest() : tracker_(log_.Logger(), display_, clock_) {
    tracker_.Initialize();
    // The first check always polls the pixel size; get it out of the way.
    EXPECT_FALSE(tracker_.CheckForChanges(epoch_).Changed);
  }

  base::ManualClock clock_;
  LogRecorder log_;
  FakeDisplayGeometry display_;
  GeometryTracker tracker_;
  int64_t epoch_ = 0;
};

TEST_F(GeometryTrackerTest, EpochChangeComesFirstAndTheSameChangeIsPolledOnTheNextTick) {
  display_.epoch = 1;
  display_.SetSize(3360, 1050);

  GeometryChange first = tracker_.CheckForChanges(epoch_);
  EXPECT_TRUE(first.Changed);
  EXPECT_EQ(first.Reason, "display_change");
  EXPECT_EQ(epoch_, 1);
  EXPECT_EQ(log_.Count(), 0u);

  GeometryChange second = tracker_.CheckForChanges(epoch_);
  EXPECT_EQ(second.Reason, "display_change_poll");
  EXPECT_FALSE(tracker_.CheckForChanges(epoch_).Changed);
}

TEST_F(GeometryTrackerTest, EpochChangeWithUnchangedGeometryIsStillAChange) {
  display_.epoch = 7;
  EXPECT_EQ(tracker_.CheckForChanges(epoch_).Reason, "display_change");
  EXPECT_FALSE(tracker_.CheckForChanges(epoch_).Changed);
}

TEST_F(GeometryTrackerTest, OriginChangeIsPolledAndLogged) {
  display_.SetOrigin(-1440, 0);
  GeometryChange c = tracker_.CheckForChanges(epoch_);
  EXPECT_EQ(c.Reason, "display_change_poll");

  auto lines = log_.WithMessage("Virtual geometry changed (poll)");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["from_w"], 1440);
  EXPECT_EQ(lines[0]["to_w"], 1440);
  EXPECT_EQ(lines[0]["from_ox"], 0);
  EXPECT_EQ(lines[0]["to_ox"], -1440);
  EXPECT_EQ(lines[0]["to_oy"], 0);
}

TEST_F(GeometryTrackerTest, UnknownSizeHidesOriginChangesAndGoesOnToThePixelPoll) {
  display_.SetSize(0, 0);
  display_.SetOrigin(-1440, 0);
  display_.SetPixels(5760, 1800);
  clock_.Advance(401ms);

  GeometryChange c = tracker_.CheckForChanges(epoch_);
  EXPECT_EQ(c.Reason, "display_change_pixels");
  EXPECT_TRUE(log_.WithMessage("Virtual geometry changed (poll)").empty());
}

TEST_F(GeometryTrackerTest, PixelSizeIsPolledAtMostEvery400ms) {
  const int refreshesBefore = display_.refreshes;
  display_.SetPixels(5120, 2880);
  clock_.Advance(400ms);
  EXPECT_FALSE(tracker_.CheckForChanges(epoch_).Changed);

  clock_.Advance(1ms);
  GeometryChange c = tracker_.CheckForChanges(epoch_);
  EXPECT_EQ(c.Reason, "display_change_pixels");
  EXPECT_EQ(display_.refreshes, refreshesBefore + 1);
  auto lines = log_.WithMessage("Pixel geometry changed; scheduling restart");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["pixels_w"], 5120);
  EXPECT_EQ(lines[0]["pixels_h"], 2880);
  EXPECT_EQ(lines[0]["points_w"], 1440);
  EXPECT_EQ(lines[0]["points_h"], 900);

  clock_.Advance(401ms);
  EXPECT_FALSE(tracker_.CheckForChanges(epoch_).Changed);
}

TEST_F(GeometryTrackerTest, UnknownGeometryIsNeverRememberedNorAChange) {
  FakeDisplayGeometry blank;
  blank.SetSize(0, 0);
  blank.SetPixels(0, 0);
  GeometryTracker tracker(log_.Logger(), blank, clock_);
  tracker.Initialize();
  int64_t epoch = 0;
  EXPECT_FALSE(tracker.CheckForChanges(epoch).Changed);

  blank.SetSize(1440, 900);
  EXPECT_EQ(tracker.CheckForChanges(epoch).Reason, "display_change_poll");
}

TEST_F(GeometryTrackerTest, UpdateGeometryAbsorbsAChangeBeforeThePoll) {
  display_.SetSize(2560, 1440);
  tracker_.UpdateGeometry();
  EXPECT_FALSE(tracker_.CheckForChanges(epoch_).Changed);
}

TEST_F(GeometryTrackerTest, FirstMatchingCanvasIsDroppedWhileStabilising) {
  const base::Rect canvas{0, 0, 1440, 900};
  CanvasVerdict first = tracker_.ValidateCanvas(canvas, std::nullopt);
  EXPECT_TRUE(first.ShouldDrop);
  EXPECT_EQ(first.Reason, "stabilizing");
  EXPECT_EQ(log_.WithMessage("Waiting for geometry stabilization (1/2)").size(), 1u);

  tracker_.UpdateGeometry();  // a restart in between changes nothing
  EXPECT_FALSE(tracker_.ValidateCanvas(canvas, std::nullopt).ShouldDrop);
  EXPECT_FALSE(tracker_.ValidateCanvas(canvas, std::nullopt).ShouldDrop);
}

TEST_F(GeometryTrackerTest, MismatchRestartsTheStabilisation) {
  const base::Rect canvas{0, 0, 1440, 900};
  tracker_.ValidateCanvas(canvas, std::nullopt);
  tracker_.ValidateCanvas(canvas, std::nullopt);

  const int refreshesBefore = display_.refreshes;
  CanvasVerdict bad = tracker_.ValidateCanvas(base::Rect{0, 0, 1440, 899}, std::nullopt);
  EXPECT_TRUE(bad.ShouldDrop);
  EXPECT_EQ(bad.Reason, "canvas_mismatch");
  EXPECT_EQ(display_.refreshes, refreshesBefore + 2);
  auto warn = log_.WithMessage("Canvas mismatch detected; dropping and scheduling restart");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "warn");
  EXPECT_EQ(warn[0]["canvas_h"], 899);
  EXPECT_EQ(warn[0]["virtual_h"], 900);

  EXPECT_EQ(tracker_.ValidateCanvas(canvas, std::nullopt).Reason, "stabilizing");
  EXPECT_FALSE(tracker_.ValidateCanvas(canvas, std::nullopt).ShouldDrop);
}

TEST_F(GeometryTrackerTest, UnknownVirtualSizeLetsEveryCanvasPassWithoutCounting) {
  display_.SetSize(0, 0);
  EXPECT_FALSE(tracker_.ValidateCanvas(base::Rect{0, 0, 10, 10}, std::nullopt).ShouldDrop);
  EXPECT_FALSE(tracker_.ValidateCanvas(base::Rect{0, 0, 10, 10}, std::nullopt).ShouldDrop);
  display_.SetSize(1440, 900);
  EXPECT_EQ(tracker_.ValidateCanvas(base::Rect{0, 0, 1440, 900}, std::nullopt).Reason,
            "stabilizing");
}

struct ExpectedCase {
  base::Rect canvas;
  base::Rect expected;
  const char* reason;  // of the first validation
};

class ExpectedBoundsTest : public GeometryTrackerTest,
                           public ::testing::WithParamInterface<ExpectedCase> {};

TEST_P(ExpectedBoundsTest, CanvasIsComparedCornerByCorner) {
  CanvasVerdict v = tracker_.ValidateCanvas(GetParam().canvas, GetParam().expected);
  EXPECT_TRUE(v.ShouldDrop);
  EXPECT_EQ(v.Reason, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpectedBoundsTest,
    ::testing::Values(ExpectedCase{{0, 0, 800, 600}, {0, 0, 800, 600}, "stabilizing"},
                      ExpectedCase{{0, 0, 800, 600}, {0, 0, 800, 601}, "canvas_mismatch"},
                      ExpectedCase{{1, 0, 801, 600}, {0, 0, 800, 600}, "canvas_mismatch"},
                      ExpectedCase{{0, 0, 0, 0}, {5, 5, 5, 9}, "stabilizing"}));

TEST_F(GeometryTrackerTest, BoundsMismatchLogsBothRectangles) {
  tracker_.ValidateCanvas(base::Rect{0, 0, 800, 600}, base::Rect{0, 0, 800, 601});
  auto lines = log_.WithMessage("Canvas bounds mismatch expected bounds");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["canvas"], "(0,0)-(800,600)");
  EXPECT_EQ(lines[0]["expected"], "(0,0)-(800,601)");
}

}  // namespace
}  // namespace ovel::capture
