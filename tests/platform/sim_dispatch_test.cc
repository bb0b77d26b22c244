/*
 * Checks that simulated main-queue tasks run only when the simulation is served, on a thread that
 * reports itself as main, and that After tasks wait for the manual clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_desktop_fixture.h"

namespace ovel::platform::sim {
namespace {

using ::testing::ElementsAre;

TEST_F(SimDesktopTest, MainQueueRunsOnlyWhenServedAndAfterFollowsTheClock) {
  std::vector<int> ran;
  auto main = p_.dispatch->MainQueue();
  main->Async([&] {
    EXPECT_TRUE(p_.dispatch->IsMainThread());
    EXPECT_TRUE(main->IsCurrent());
    ran.push_back(1);
  });
  main->After(std::chrono::milliseconds(200), [&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(sim_.RunUntilIdle(), 1u);
  clock_.Advance(std::chrono::milliseconds(199));
  // At 199 ms the After task is still 1 ms short, so nothing is due and RunUntilIdle runs zero
  // tasks.
  EXPECT_EQ(sim_.RunUntilIdle(), 0u);
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(sim_.RunUntilIdle(), 1u);
  EXPECT_THAT(ran, ElementsAre(1, 2));
  EXPECT_FALSE(p_.dispatch->IsMainThread());
}

}  // namespace
}  // namespace ovel::platform::sim
