#include "capture/browser/url_detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

#include "base/clock.h"
#include "fake_ax_tree.h"

namespace ovel::capture::browser {
namespace {

using namespace testing;  // NOLINT: the tree-building vocabulary
using std::chrono::milliseconds;

N addressBar(std::string name = "addr", std::string value = "example.com/path") {
  return Field("AXTextField", std::move(name), "Address and search bar", std::move(value));
}
N toolbar(std::vector<N> kids) { return Node("AXToolbar", std::move(kids)); }

struct SearchCase {
  std::string Label;
  std::vector<N> Content;  // the window's children
  std::string Found;       // name of the element found; "" for none
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.Label; }

class WindowSearchTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(WindowSearchTest, FindsExactlyTheExpectedField) {
  FakeAccessibility ax;
  base::ManualClock clock;
  const FakeRef window = Window("w", {}, {}, GetParam().Content);
  const AXElementRef found = ovel_findURLFieldInWindow(ax, clock, window);
  if (GetParam().Found.empty()) {
    EXPECT_EQ(found, nullptr) << NameOf(found);
  } else {
    EXPECT_EQ(NameOf(found), GetParam().Found);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Trees, WindowSearchTest,
    ::testing::Values(
        SearchCase{"AddressBarInToolbar", {Node("AXGroup", {toolbar({addressBar()})})}, "addr"},
        SearchCase{"SameFieldOutsideToolbar", {Node("AXGroup", {addressBar()})}, ""},
        SearchCase{"StaticTextWithTimeOfDay",
                   {toolbar({Field("AXStaticText", "clock", std::nullopt, "10:42")})},
                   "clock"},
        SearchCase{"SearchWithAndEmptyValue",
                   {toolbar({Field("AXTextField", "search", "Search with Google", "")})},
                   "search"},
        SearchCase{"ValueWithoutDotOrColon",
                   {toolbar({Field("AXTextField", "plain", std::nullopt, "hello world")})},
                   ""},
        SearchCase{"NeitherDescriptionNorValue",
                   {toolbar({Field("AXTextField", "bare", "Bookmarks", std::nullopt)})},
                   ""},
        SearchCase{"OtherRoleInToolbar",
                   {toolbar({Field("AXButton", "btn", "Address and search bar", "a.b")})},
                   ""},
        SearchCase{"UnreadableRoleOfField",
                   {toolbar({Field("", "norole", "Address and search bar", "a.b")})},
                   ""},
        SearchCase{"UnreadableRoleStillWalked", {Node("", {toolbar({addressBar()})})}, "addr"},
        SearchCase{"ToolbarBelowNodeAtDepthEight", {Groups(8, toolbar({addressBar()}))}, "addr"},
        SearchCase{"ToolbarBelowNodeAtDepthNine", {Groups(9, toolbar({addressBar()}))}, ""},
        SearchCase{"NoDepthLimitInsideToolbar", {toolbar({Groups(20, addressBar())})}, "addr"},
        SearchCase{"WebAreaNeverEntered", {Node("AXWebArea", {toolbar({addressBar()})})}, ""},
        SearchCase{"DecoyTextInWebArea",
                   {toolbar({addressBar("addr", "shop.example.com")}),
                    Node("AXWebArea", {toolbar({Field("AXStaticText", "decoy", std::nullopt,
                                                      "https://decoy.example.org")})})},
                   "addr"},
        SearchCase{
            "LaterToolbarWins",
            {Node("AXGroup", {toolbar({addressBar("first")}), toolbar({addressBar("second")})})},
            "second"},
        SearchCase{
            "FieldChildrenNotExamined",
            {toolbar({N{"AXTextField", "outer", "Address Field", "", {addressBar("inner")}}})},
            "outer"}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return info.param.Label; });

struct DescriptionCase {
  std::string Description;
  bool IsField;
};

void PrintTo(const DescriptionCase& c, std::ostream* os) { *os << '"' << c.Description << '"'; }

class DescriptionTest : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(DescriptionTest, OnlyKnownDescriptionsMarkAFieldWithoutAddressLikeValue) {
  FakeAccessibility ax;
  base::ManualClock clock;
  const FakeRef window = Window(
      "w", {}, {}, {toolbar({Field("AXTextField", "f", GetParam().Description, "no address")})});
  EXPECT_EQ(ovel_findURLFieldInWindow(ax, clock, window) != nullptr, GetParam().IsField);
}

INSTANTIATE_TEST_SUITE_P(Descriptions, DescriptionTest,
                         ::testing::Values(DescriptionCase{"Address and search bar", true},
                                           DescriptionCase{"The smart search field here", true},
                                           DescriptionCase{"Search or enter address", true},
                                           DescriptionCase{"address field", true},
                                           DescriptionCase{"Address Field", true},
                                           DescriptionCase{
                                               "Search with DuckDuckGo or enter address", true},
                                           DescriptionCase{"ADDRESS FIELD", false},
                                           DescriptionCase{"Smart Search Field", false},
                                           DescriptionCase{"search with", false},
                                           DescriptionCase{"Address bar", false}));

TEST(WindowSearch, NullWindowFindsNothing) {
  FakeAccessibility ax;
  base::ManualClock clock;
  EXPECT_EQ(ovel_findURLFieldInWindow(ax, clock, nullptr), nullptr);
}

// Many siblings ahead of the toolbar make the search read a few thousand attributes.
std::vector<N> slowTree() {
  std::vector<N> kids;
  kids.push_back(toolbar({addressBar()}));  // pushed first, so examined last
  for (int i = 0; i < 300; ++i) kids.push_back(Node("AXGroup"));
  return {Node("AXGroup", std::move(kids))};
}

TEST(WindowSearch, GivesUpAfterHalfASecondAndLetsGoOfEveryElement) {
  FakeAccessibility ax;
  base::ManualClock clock;
  const FakeRef window = Window("w", {}, {}, slowTree());
  ax.OnRead = [&](const FakeElement&, std::string_view) { clock.Advance(milliseconds(2)); };

  EXPECT_EQ(ovel_findURLFieldInWindow(ax, clock, window), nullptr);
  EXPECT_EQ(window.use_count(), 1);
  for (const FakeRef& kid : window->Kids.front()->Kids) EXPECT_EQ(kid.use_count(), 1);
}

TEST(WindowSearch, FinishesASlowSearchWithinHalfASecond) {
  FakeAccessibility ax;
  base::ManualClock clock;
  const FakeRef window = Window("w", {}, {}, slowTree());
  // Each read takes a little time; the whole walk stays under the deadline.
  ax.OnRead = [&](const FakeElement&, std::string_view) {
    clock.Advance(std::chrono::microseconds(100));
  };
  EXPECT_EQ(NameOf(ovel_findURLFieldInWindow(ax, clock, window)), "addr");
}

struct CapacityCase {
  int FieldIndex;  // position of the field among 3000 siblings inside a toolbar
  bool Found;
};

void PrintTo(const CapacityCase& c, std::ostream* os) { *os << "field at " << c.FieldIndex; }

class StackCapacityTest : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(StackCapacityTest, ChildrenBeyondTheStackCapacityAreNotVisited) {
  std::vector<N> kids;
  for (int i = 0; i < 3000; ++i) {
    kids.push_back(i == GetParam().FieldIndex ? addressBar() : Node("AXImage"));
  }
  FakeAccessibility ax;
  base::ManualClock clock;
  const FakeRef window = Window("w", {}, {}, {toolbar(std::move(kids))});
  EXPECT_EQ(ovel_findURLFieldInWindow(ax, clock, window) != nullptr, GetParam().Found);
}

INSTANTIATE_TEST_SUITE_P(Capacity, StackCapacityTest,
                         ::testing::Values(CapacityCase{0, true}, CapacityCase{2047, true},
                                           CapacityCase{2048, false}, CapacityCase{2999, false}));

TEST(FindForPID, SearchesTheMainWindow) {
  FakeAccessibility ax;
  base::ManualClock clock;
  ax.Apps[7] = {Window("main", {}, {}, {toolbar({addressBar("main-field")})}),
                Window("other", {}, {}, {toolbar({addressBar("other-field")})})};
  EXPECT_EQ(NameOf(ovel_findURLFieldForPID(ax, clock, 7)), "main-field");
  EXPECT_EQ(ovel_findURLFieldForPID(ax, clock, 8), nullptr);
  ax.Apps[9] = {};
  EXPECT_EQ(ovel_findURLFieldForPID(ax, clock, 9), nullptr);
}

struct FieldReadCase {
  std::string Label;
  std::optional<platform::AXValue> Value;  // absent: the attribute cannot be read
  std::optional<std::string> Expected;
};

void PrintTo(const FieldReadCase& c, std::ostream* os) { *os << c.Label; }

class FieldReadTest : public ::testing::TestWithParam<FieldReadCase> {};

TEST_P(FieldReadTest, CopiesOnlyReadableText) {
  FakeAccessibility ax;
  auto e = std::make_shared<FakeElement>();
  if (GetParam().Value) e->Attrs.emplace(platform::kAXValueAttribute, *GetParam().Value);
  EXPECT_EQ(ovel_copyCStringValueForElement(ax, e), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, FieldReadTest,
    ::testing::Values(FieldReadCase{"Text", platform::AXValue(std::string("https://a.example/é")),
                                    "https://a.example/é"},
                      FieldReadCase{"EmptyText", platform::AXValue(std::string()), ""},
                      FieldReadCase{"NotText", platform::AXValue(platform::AXOtherValue{"number"}),
                                    std::nullopt},
                      FieldReadCase{"Unreadable", std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<FieldReadCase>& info) { return info.param.Label; });

TEST(ElementValidity, NeedsAReadableRole) {
  FakeAccessibility ax;
  FakeRef e = Build(Node("AXTextField"));
  EXPECT_TRUE(ovel_isElementValid(ax, e));
  e->Valid = false;
  EXPECT_FALSE(ovel_isElementValid(ax, e));
  EXPECT_FALSE(ovel_isElementValid(ax, Build(Node(""))));
  EXPECT_FALSE(ovel_isElementValid(ax, nullptr));
}

}  // namespace
}  // namespace ovel::capture::browser
