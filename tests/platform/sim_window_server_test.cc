/*
 * Checks the simulated window list against the fixture scene: entries front to back with their
 * keys, the on-screen filter, name hiding without screen recording, and injected faults for a null
 * list, null entries and missing keys.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_desktop_fixture.h"

namespace ovel::platform::sim {
namespace {

TEST_F(SimDesktopTest, WindowListReportsEveryKeyFrontToBack) {
  auto list = p_.window_server->CopyWindowListInfo(
      kWindowListOptionOnScreenOnly | kWindowListExcludeDesktopElements, kNullWindowID);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);  // the off-screen window is not listed
  // The first entry is window 300 at layer 23, ahead of the layer-0 editor 101, so the order is
  // front to back and not by window number.
  const WindowInfo& banner = *(*list)[0];
  EXPECT_EQ(banner.Number, 300);
  EXPECT_EQ(banner.Layer, 23);
  EXPECT_EQ(banner.OwnerName, "Notification Center");
  const WindowInfo& editor = *(*list)[1];
  EXPECT_EQ(editor.Number, 101);
  EXPECT_EQ(editor.OwnerPID, 501);
  EXPECT_EQ(editor.Layer, 0);
  EXPECT_EQ(editor.Alpha, 1.0);
  EXPECT_EQ(editor.Bounds, (RectD{100, 80, 800, 600}));
  EXPECT_EQ(editor.IsOnscreen, true);
  EXPECT_EQ(editor.Name, "Notes.txt");
  EXPECT_EQ((*list)[2]->Number, 102);

  auto all = p_.window_server->CopyWindowListInfo(kWindowListOptionAll, kNullWindowID);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_FALSE((*all)[3]->IsOnscreen.has_value());  // present only for on-screen windows
}

TEST_F(SimDesktopTest, WindowNamesNeedScreenRecording) {
  sim_.SetPermission(Permission::kScreenRecording, false);
  // Without screen recording the window title is left out, but the owner name is still given.
  auto list = p_.window_server->CopyWindowListInfo(kWindowListOptionOnScreenOnly, kNullWindowID);
  EXPECT_FALSE((*list)[1]->Name.has_value());
  EXPECT_EQ((*list)[1]->OwnerName, "TextEdit");
}

TEST_F(SimDesktopTest, WindowListFaultsSurfaceAsNullListNullEntriesAndMissingKeys) {
  sim_.SetWindowListNull(true);
  // SetWindowListNull makes the copy return no list at all, not an empty list.
  EXPECT_FALSE(p_.window_server->CopyWindowListInfo(kWindowListOptionOnScreenOnly, 0).has_value());
  sim_.SetWindowListNull(false);
  // The hook receives the list the simulation built, and its return value is what
  // CopyWindowListInfo hands back, so faults can be put on single entries.
  sim_.SetWindowListHook([](std::optional<WindowInfoList> list) {
    (*list)[0] = std::nullopt;
    (*list)[1]->Alpha.reset();
    (*list)[1]->Bounds.reset();
    return list;
  });
  auto list = p_.window_server->CopyWindowListInfo(kWindowListOptionOnScreenOnly, 0);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_FALSE((*list)[0].has_value());
  EXPECT_FALSE((*list)[1]->Alpha.has_value());
  EXPECT_FALSE((*list)[1]->Bounds.has_value());
  EXPECT_EQ((*list)[1]->Number, 101);
}

}  // namespace
}  // namespace ovel::platform::sim
