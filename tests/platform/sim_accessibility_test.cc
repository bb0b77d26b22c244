/*
 * Tests the simulated accessibility API against the SimDesktopTest scene: an application element
 * found by pid, its windows and their attributes, and the element tree inside a browser window. It
 * also checks values that follow scene changes, elements that become invalid when their window
 * closes, and the error codes for bad input, a read hook and a revoked permission. Reads go
 * through p_.accessibility, while sim_ changes the scene.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_desktop_fixture.h"

namespace ovel::platform::sim {
namespace {

// Returns the i-th child, or nullptr when the children cannot be read as a list or i is past the
// end; an unreadable list also records a failure.
AXElementRef child(Accessibility& ax, const AXElementRef& e, size_t i) {
  auto kids = ax.CopyAttributeValue(e, kAXChildrenAttribute);
  EXPECT_TRUE(kids.Elements());
  return kids.Elements() && i < kids.Elements()->size() ? (*kids.Elements())[i] : nullptr;
}

// A value that is not a string reads as "<unreadable>", so a type mismatch shows up as a failed
// comparison instead of a crash.
std::string text(Accessibility& ax, const AXElementRef& e, std::string_view attr) {
  auto r = ax.CopyAttributeValue(e, attr);
  return r.String() ? *r.String() : "<unreadable>";
}

TEST_F(SimDesktopTest, AccessibilityTreeMatchesTheWindowList) {
  Accessibility& ax = *p_.accessibility;
  AXElementRef app = ax.CreateApplication(502);
  ASSERT_TRUE(app);
  auto main = ax.CopyAttributeValue(app, kAXMainWindowAttribute);
  ASSERT_TRUE(main.Element());
  const AXElementRef& window = *main.Element();
  EXPECT_EQ(text(ax, window, kAXRoleAttribute), "AXWindow");
  EXPECT_EQ(text(ax, window, kAXSubroleAttribute), "AXStandardWindow");
  EXPECT_EQ(text(ax, window, kAXTitleAttribute), "Team Wiki");
  EXPECT_EQ(*ax.CopyAttributeValue(window, kAXPositionAttribute).Point(), (PointD{300, 140}));
  EXPECT_EQ(*ax.CopyAttributeValue(window, kAXSizeAttribute).Size(), (SizeD{1400, 640}));
  // Reading a point as text fails: the value has another type.
  EXPECT_EQ(ax.CopyAttributeValue(window, kAXPositionAttribute).String(), nullptr);
  // A minimised flag reads successfully, but as AXOtherValue rather than through one of the typed
  // accessors.
  EXPECT_TRUE(std::holds_alternative<AXOtherValue>(*ax.CopyAttributeValue(window, "AXMinimized").Value));

  // window -> group -> toolbar -> address field, beside a web area holding decoy text.
  AXElementRef group = child(ax, window, 0);
  AXElementRef web = child(ax, window, 1);
  EXPECT_EQ(text(ax, web, kAXRoleAttribute), "AXWebArea");
  EXPECT_EQ(text(ax, child(ax, web, 0), kAXRoleAttribute), "AXStaticText");
  AXElementRef toolbar = child(ax, group, 0);
  EXPECT_EQ(text(ax, toolbar, kAXRoleAttribute), "AXToolbar");
  AXElementRef field = child(ax, toolbar, 1);
  EXPECT_EQ(text(ax, field, kAXRoleAttribute), "AXTextField");
  EXPECT_EQ(text(ax, field, kAXDescriptionAttribute), "Address and search bar");
  EXPECT_EQ(text(ax, field, kAXValueAttribute), "https://docs.example.com/wiki");

  // The field follows the scene, and dies with its window.
  sim_.SetWindowUrl(102, "https://other.example.com/");
  // The field's value is read from the scene on each call, not fixed when the element was
  // obtained.
  EXPECT_EQ(text(ax, field, kAXValueAttribute), "https://other.example.com/");
  sim_.CloseWindow(102);
  // After the window closes, both the field inside it and the window itself fail as invalid
  // elements.
  EXPECT_EQ(ax.CopyAttributeValue(field, kAXRoleAttribute).Error, AXError::kInvalidUIElement);
  EXPECT_EQ(ax.CopyAttributeValue(window, kAXTitleAttribute).Error, AXError::kInvalidUIElement);
}

TEST_F(SimDesktopTest, AccessibilityListsAnAppsWindowsButNotHiddenOnes) {
  Accessibility& ax = *p_.accessibility;
  auto windows = ax.CopyAttributeValue(ax.CreateApplication(501), kAXWindowsAttribute);
  ASSERT_TRUE(windows.Elements());
  ASSERT_EQ(windows.Elements()->size(), 2u);  // editor and the off-screen window
  EXPECT_EQ(text(ax, (*windows.Elements())[0], kAXTitleAttribute), "Notes.txt");
  // App 600 exists, so its window list is empty rather than an error, and asking for its main
  // window gives kNoValue.
  auto none = ax.CopyAttributeValue(ax.CreateApplication(600), kAXWindowsAttribute);
  EXPECT_TRUE(none.Elements()->empty());  // the banner has ax: false
  EXPECT_EQ(ax.CopyAttributeValue(ax.CreateApplication(600), kAXMainWindowAttribute).Error,
            AXError::kNoValue);
}

TEST_F(SimDesktopTest, AccessibilityFailures) {
  Accessibility& ax = *p_.accessibility;
  // A null element is an illegal argument, and pid 0 gives no element; pid 777 gives an element
  // whose reads cannot complete.
  EXPECT_EQ(ax.CopyAttributeValue(nullptr, kAXRoleAttribute).Error, AXError::kIllegalArgument);
  EXPECT_EQ(ax.CreateApplication(0), nullptr);
  EXPECT_EQ(ax.CopyAttributeValue(ax.CreateApplication(777), kAXWindowsAttribute).Error,
            AXError::kCannotComplete);

  // The hook answers AXWindows reads with a list holding one null element. Returning nullopt
  // leaves every other attribute to the normal path.
  sim_.SetAXReadHook([](const AXReadContext& c) -> std::optional<AXAttributeResult> {
    if (c.Attribute == "AXWindows") return AXAttributeResult{AXError::kSuccess, AXValue(AXElementList{nullptr})};
    return std::nullopt;
  });
  auto list = ax.CopyAttributeValue(ax.CreateApplication(501), kAXWindowsAttribute);
  ASSERT_TRUE(list.Elements());
  EXPECT_EQ((*list.Elements())[0], nullptr);
  sim_.SetAXReadHook(nullptr);

  // Revoking the permission makes the process untrusted, and reads then fail with kAPIDisabled.
  sim_.SetPermission(Permission::kAccessibility, false);
  EXPECT_FALSE(ax.IsProcessTrusted());
  EXPECT_EQ(ax.CopyAttributeValue(ax.CreateApplication(501), kAXWindowsAttribute).Error,
            AXError::kAPIDisabled);
}

}  // namespace
}  // namespace ovel::platform::sim
