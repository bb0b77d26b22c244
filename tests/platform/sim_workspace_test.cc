/*
 * Checks the simulated workspace's application lookups by process id and bundle identifier, and
 * that sleep and wake notifications reach observers only through their queue and stop after
 * removal.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_desktop_fixture.h"

namespace ovel::platform::sim {
namespace {

TEST_F(SimDesktopTest, WorkspaceFindsApplicationsByPidAndBundle) {
  auto app = p_.workspace->RunningApplicationWithProcessIdentifier(502);
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->BundleIdentifier, "com.google.Chrome");
  EXPECT_FALSE(p_.workspace->RunningApplicationWithProcessIdentifier(999).has_value());
  auto apps = p_.workspace->RunningApplicationsWithBundleIdentifier("com.apple.TextEdit");
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].ProcessIdentifier, 501);
  EXPECT_TRUE(p_.workspace->RunningApplicationsWithBundleIdentifier("com.none").empty());

  sim_.SetApps({SceneApp{501, std::nullopt, "TextEdit"}});
  // After SetApps replaces the list, pid 501 is still found but has no bundle identifier.
  EXPECT_FALSE(p_.workspace->RunningApplicationWithProcessIdentifier(501)->BundleIdentifier);
}

TEST_F(SimDesktopTest, WorkspaceNotificationsReachObserversOnTheirQueueUntilRemoved) {
  int sleeps = 0, wakes = 0;
  auto main = p_.dispatch->MainQueue();
  ObserverToken s = p_.workspace->AddObserver(WorkspaceNotification::kWillSleep, main, [&] { ++sleeps; });
  p_.workspace->AddObserver(WorkspaceNotification::kDidWake, main, [&] { ++wakes; });
  EXPECT_EQ(sim_.ObserverCount(WorkspaceNotification::kWillSleep), 1u);
  sim_.Sleep();
  sim_.Wake();
  EXPECT_EQ(sleeps + wakes, 0);  // nothing runs until the main queue is served
  sim_.RunUntilIdle();
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(wakes, 1);
  p_.workspace->RemoveObserver(s);
  EXPECT_EQ(sim_.ObserverCount(WorkspaceNotification::kWillSleep), 0u);
  // With the sleep observer removed, a further sleep leaves sleeps at 1.
  sim_.Sleep();
  sim_.RunUntilIdle();
  EXPECT_EQ(sleeps, 1);
}

}  // namespace
}  // namespace ovel::platform::sim
