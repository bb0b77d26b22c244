/*
 * Runs the virtual desktop geometry functions against a simulated desktop with a manual clock.
 * Each test builds a display scene through startOn, which also counts display callbacks so that
 * changeDisplays can wait until a reconfiguration has been fully delivered. The tests set how the
 * cached origin and size are filled from the platform's shareable content. They also set when a
 * display change is consumed (at the next origin read, which raises the epoch) and how background
 * and forced refreshes are held to one outstanding request. Pixel sizes are tested separately,
 * from display modes.
 */
#include "capture/windows/geometry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "capture/windows/enumerator.h"
#include "capture/windows/virtual_rect_cache.h"
#include "capture/windows/window_enumerator.h"
#include "sim_fixture.h"

namespace ovel::capture::windows {
namespace {

using platform::sim::AsyncBehavior;
using platform::sim::SceneBuilder;
using platform::sim::SceneDisplay;
using std::chrono::milliseconds;

// Scene display with a point frame and, optionally, a pixel size for its display mode.
SceneDisplay display(platform::DisplayID id, platform::RectD frame,
                     std::optional<platform::SizeD> pixels = std::nullopt) {
  SceneDisplay d;
  d.Id = id;
  d.Frame = frame;
  d.Pixels = pixels;
  return d;
}

class GeometryTest : public SimDesktopTest {
 protected:
  platform::sim::SimDesktop& startOn(std::vector<SceneDisplay> displays) {
    SceneBuilder b;
    for (const SceneDisplay& d : displays) b.Display(d.Id, d.Frame, d.Pixels);
    auto& sim = start(b.Build());
    // The hook is installed before the callback is registered, so every callback fired after
    // registration is counted.
    setDisplayCallbackHookForTest([this] { ++callbacks_; });
    NewWindowEnumerator()->RegisterDisplayCallback();
    return sim;
  }
  // Reconfigures the displays and waits until every callback (begin and end for each display
  // concerned) has run.
  void changeDisplays(std::vector<SceneDisplay> displays) {
    std::set<platform::DisplayID> ids;
    for (const auto& d : sim_->CurrentScene().Displays) ids.insert(d.Id);
    for (const auto& d : displays) ids.insert(d.Id);
    // Displays being removed and displays being added each get a begin and an end callback, so
    // going from display 1 to displays 1 and 2 expects 2 * 2 = 4 more.
    const int expected = callbacks_.load() + 2 * static_cast<int>(ids.size());
    sim_->SetDisplays(std::move(displays));
    ASSERT_TRUE(eventually([&] { return callbacks_.load() == expected; }));
  }
  // A round trip through the cache's queue: every task queued before it has run.
  static void queueRoundTrip() { getVirtualRectCacheAge(); }
  // Waits until an answer has been stored at the current (manual) time.
  void waitStored() {
    ASSERT_TRUE(eventually([] { return getVirtualRectCacheAge() == 0.0; }));
  }

  // Bumped by the hook and read by eventually on the test thread, hence atomic.
  std::atomic<int> callbacks_{0};
};

TEST_F(GeometryTest, FirstReadAsksThePlatformAndCachesWholePoints) {
  // 1440.7 by 900.2 points is cached as 1440 by 900; no display change has happened, so the epoch
  // stays 0.
  auto& sim = startOn({display(1, {0, 0, 1440.7, 900.2})});
  EXPECT_EQ(GetVirtualOrigin().X, 0);
  const Size size = GetVirtualSize();
  EXPECT_EQ(size.Width, 1440);
  EXPECT_EQ(size.Height, 900);
  const size_t asked = sim.ContentRequestCount();
  GetVirtualOrigin();
  GetVirtualSize();
  EXPECT_EQ(sim.ContentRequestCount(), asked);  // a valid cache never goes back to the platform
  EXPECT_EQ(GetDisplayEpoch(), 0);
}

// Two display changes between origin reads raise the epoch only once, and size reads never raise
// it. A second origin read with no new change leaves the epoch at 1.
TEST_F(GeometryTest, EpochRisesOnceAtTheNextOriginRead) {
  startOn({display(1, {0, 0, 1440, 900})});
  GetVirtualOrigin();
  changeDisplays({display(1, {0, 0, 1440, 900}), display(2, {1440, 0, 1440, 900})});
  GetVirtualSize();
  changeDisplays({display(1, {0, 0, 1440, 900})});
  GetVirtualSize();
  EXPECT_EQ(GetDisplayEpoch(), 0);
  GetVirtualOrigin();
  EXPECT_EQ(GetDisplayEpoch(), 1);
  GetVirtualOrigin();
  EXPECT_EQ(GetDisplayEpoch(), 1);
}

TEST_F(GeometryTest, AfterAChangeOldValuesUntilTheRefreshCompletesThenNewOnForcedRefresh) {
  auto& sim = startOn({display(1, {0, 0, 1440, 900})});
  ASSERT_EQ(GetVirtualSize().Width, 1440);

  // Held keeps the content request pending, so the origin read consumes the change and raises the
  // epoch while the size still comes from the old layout.
  sim.SetShareableContentBehavior(AsyncBehavior::Held());
  changeDisplays({display(1, {0, 0, 1440, 900}), display(2, {1440, 0, 1440, 900})});
  EXPECT_EQ(GetVirtualOrigin().X, 0);
  EXPECT_EQ(GetDisplayEpoch(), 1);
  EXPECT_EQ(GetVirtualSize().Width, 1440);  // the request for the new layout is still out

  sim.SetShareableContentBehavior(AsyncBehavior::Immediate());
  // The round trip makes sure the held request has reached the simulator before it is released, so
  // exactly one is counted.
  queueRoundTrip();
  EXPECT_EQ(sim.ReleaseHeldContentRequests(), 1u);
  waitStored();
  EXPECT_EQ(GetVirtualSize().Width, 1440);  // the portable cache stays valid until refreshed
  ForceRefreshVirtualGeometry();
  EXPECT_EQ(GetVirtualOrigin().X, 0);
  EXPECT_EQ(GetVirtualSize().Width, 2880);
  EXPECT_EQ(GetDisplayEpoch(), 1);
}

TEST_F(GeometryTest, DisplayLeftOfTheMainDisplayGivesANegativeOrigin) {
  startOn({display(1, {0, 0, 1440, 900}), display(2, {-1920, 0, 1920, 1080})});
  // The origin is the leftmost display's x. The width spans -1920 to 1440, which is 3360 points,
  // and the height is the taller display's 1080.
  EXPECT_EQ(GetVirtualOrigin().X, -1920);
  EXPECT_EQ(GetVirtualOrigin().Y, 0);
  EXPECT_EQ(GetVirtualSize().Width, 3360);
  EXPECT_EQ(GetVirtualSize().Height, 1080);
}

// A read never waits for the refresh. At 4.9 s no request goes out; at 5.1 s one background
// request does, while the old 1440 is returned. waitStored lets it finish before the test ends.
TEST_F(GeometryTest, NativeCacheRefreshesInTheBackgroundOnlyWhenOlderThanFiveSeconds) {
  auto& sim = startOn({display(1, {0, 0, 1440, 900})});
  getVirtualRectUsingSC();
  const size_t asked = sim.ContentRequestCount();

  clock_.Advance(milliseconds(4900));
  EXPECT_EQ(getVirtualRectUsingSC().Width, 1440);
  queueRoundTrip();
  EXPECT_EQ(sim.ContentRequestCount(), asked);

  clock_.Advance(milliseconds(200));
  EXPECT_EQ(getVirtualRectUsingSC().Width, 1440);
  queueRoundTrip();
  EXPECT_EQ(sim.ContentRequestCount(), asked + 1);
  waitStored();
}

// While the first forced request is held, the second one issues nothing; releasing it at the end
// leaves no request pending.
TEST_F(GeometryTest, SecondForcedRefreshWaitsForTheOutstandingRequest) {
  auto& sim = startOn({display(1, {0, 0, 1440, 900})});
  getVirtualRectUsingSC();
  const size_t asked = sim.ContentRequestCount();
  sim.SetShareableContentBehavior(AsyncBehavior::Held());
  forceRefreshVirtualRectAsync();
  forceRefreshVirtualRectAsync();
  queueRoundTrip();
  EXPECT_EQ(sim.ContentRequestCount(), asked + 1);
  sim.ReleaseHeldContentRequests();
}

// With Never, the forced request stays outstanding, so even a display change sends no new request.
// Once the manual clock passes kVirtualRectUpdateGiveUp, that request is abandoned and the next
// read asks again, getting the two-display width 2880.
TEST_F(GeometryTest, LostAnswerIsGivenUpSoTheGeometryCanStillChange) {
  auto& sim = startOn({display(1, {0, 0, 1440, 900})});
  getVirtualRectUsingSC();
  sim.SetShareableContentBehavior(AsyncBehavior::Never());
  forceRefreshVirtualRectAsync();
  queueRoundTrip();
  const size_t asked = sim.ContentRequestCount();

  sim.SetShareableContentBehavior(AsyncBehavior::Immediate());
  changeDisplays({display(1, {0, 0, 1440, 900}), display(2, {1440, 0, 1440, 900})});
  getVirtualRectUsingSC();
  queueRoundTrip();
  EXPECT_EQ(sim.ContentRequestCount(), asked);  // still waiting for the lost answer

  clock_.Advance(kVirtualRectUpdateGiveUp + milliseconds(1));
  getVirtualRectUsingSC();
  waitStored();
  EXPECT_EQ(getVirtualRectUsingSC().Width, 2880);
}

TEST_F(GeometryTest, NoContentAtStartGivesZeroUntilARefreshSucceeds) {
  auto& sim = startOn({display(1, {0, 0, 1440, 900})});
  sim.SetShareableContentBehavior(AsyncBehavior::Never());
  // The reader blocks on a first-read timer. Waiting for one more pending timer proves it is armed
  // before the clock moves by kVirtualRectFirstReadTimeout. size starts at -1 so that a zero shows
  // it was written.
  const size_t timers = clock_.PendingTimers();
  Size size{-1, -1};
  std::jthread reader([&] { size = GetVirtualSize(); });
  ASSERT_TRUE(clock_.WaitForTimers(timers + 1));
  clock_.Advance(kVirtualRectFirstReadTimeout);
  reader.join();
  EXPECT_EQ(size.Width, 0);
  EXPECT_EQ(size.Height, 0);
  EXPECT_EQ(GetVirtualOrigin().X, 0);
  EXPECT_EQ(GetVirtualSize().Width, 0);  // the portable cache keeps the zero size

  sim.SetShareableContentBehavior(AsyncBehavior::Immediate());
  ForceRefreshVirtualGeometry();
  EXPECT_EQ(GetVirtualSize().Width, 1440);
}

TEST_F(GeometryTest, FailedFirstReadIsTriedAgainAtTheNextRefresh) {
  auto& sim = startOn({display(1, {0, 0, 1440, 900})});
  // A failed first read stores nothing, which getVirtualRectCacheAge reports as -1, and the next
  // read asks the platform again.
  sim.SetShareableContentBehavior(AsyncBehavior::Failing("no displays"));
  EXPECT_EQ(GetVirtualSize().Width, 0);
  EXPECT_DOUBLE_EQ(getVirtualRectCacheAge(), -1.0);
  sim.SetShareableContentBehavior(AsyncBehavior::Immediate());
  EXPECT_EQ(getVirtualRectUsingSC().Width, 1440);
}

TEST_F(GeometryTest, PixelSizeComesFromTheDisplayModesAndIsKeptUntilADisplayChange) {
  // The pixel size comes from the display mode, 2880 by 1800, not from the 1440 by 900 points.
  auto& sim = startOn({display(1, {0, 0, 1440, 900}, platform::SizeD{2880, 1800})});
  const Size px = GetVirtualPixelSize();
  EXPECT_EQ(px.Width, 2880);
  EXPECT_EQ(px.Height, 1800);

  // Displays sit at their point origins with their pixel sizes; one without a mode counts its
  // points.
  sim.SetDisplayModeMissing(2, true);
  changeDisplays({display(1, {0, 0, 1440, 900}, platform::SizeD{2880, 1800}),
                  display(2, {1440, 0, 1920, 1080}, platform::SizeD{3840, 2160})});
  EXPECT_EQ(GetVirtualPixelSize().Width, 2880);  // kept until the change is consumed
  GetVirtualOrigin();
  const Size after = GetVirtualPixelSize();
  // Display 1 reaches 2880 pixels. Display 2 has no mode, so it adds its 1920 points at its point
  // origin 1440, giving 3360. The height is the larger 1800.
  EXPECT_EQ(after.Width, 3360);
  EXPECT_EQ(after.Height, 1800);
}

TEST_F(GeometryTest, PixelSizeWithoutDisplaysIsZeroAndAskedAgain) {
  auto& sim = startOn({display(1, {0, 0, 1440, 900}, platform::SizeD{2880, 1800})});
  // A failed display list gives 0 without caching it, so the next call lists the displays again.
  sim.SetDisplayListFails(true);
  EXPECT_EQ(GetVirtualPixelSize().Width, 0);
  sim.SetDisplayListFails(false);
  EXPECT_EQ(GetVirtualPixelSize().Width, 2880);
}

// Seventeen 100-point displays side by side; only the first 16 are measured.
TEST_F(GeometryTest, PixelSizeIgnoresDisplaysBeyondSixteen) {
  std::vector<SceneDisplay> displays;
  for (int i = 0; i < 17; ++i) {
    displays.push_back(display(static_cast<platform::DisplayID>(i + 1), {i * 100.0, 0, 100, 100}));
  }
  startOn(displays);
  EXPECT_EQ(GetVirtualPixelSize().Width, 1600);  // the 17th display would widen it to 1700
}

}  // namespace
}  // namespace ovel::capture::windows
