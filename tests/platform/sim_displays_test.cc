/*
 * Checks the simulated display queries against the fixture's two displays: the id list and its
 * cap, bounds with zero for an unknown id, mode pixel sizes, and the injected faults for a missing
 * mode and a failing list.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_desktop_fixture.h"

namespace ovel::platform::sim {
namespace {

using ::testing::ElementsAre;

TEST_F(SimDesktopTest, DisplaysAnswerListBoundsAndModes) {
  auto ids = p_.displays->GetActiveDisplayList(kMaxDisplays);
  ASSERT_TRUE(ids.ok());
  EXPECT_THAT(*ids, ElementsAre(1u, 2u));
  // A cap of 1 keeps only the first id.
  EXPECT_THAT(*p_.displays->GetActiveDisplayList(1), ElementsAre(1u));
  EXPECT_EQ(p_.displays->DisplayBounds(2), (RectD{1440, 0, 1920, 1080}));
  EXPECT_EQ(p_.displays->DisplayBounds(99), RectD::Zero());
  EXPECT_EQ(p_.displays->CopyDisplayMode(1)->PixelWidth, 2880u);
  EXPECT_EQ(p_.displays->CopyDisplayMode(2)->PixelHeight, 1080u);  // pixels = points by default

  sim_.SetDisplayModeMissing(1, true);
  EXPECT_FALSE(p_.displays->CopyDisplayMode(1).has_value());
  sim_.SetDisplayListFails(true);
  EXPECT_FALSE(p_.displays->GetActiveDisplayList(kMaxDisplays).ok());
}

}  // namespace
}  // namespace ovel::platform::sim
