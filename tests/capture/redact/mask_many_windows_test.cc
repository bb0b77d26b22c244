// Stacks of thousands of small windows, where the mask's walk works over many tiles: the mask
// still leaves exactly the pixels whose front-most window is allowed, the rules hear only about
// windows with a visible part, and a cancelled walk gives up with the context's error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "capture/redact/redactor.h"
#include "fake_rules.h"

namespace ovel::capture::redact {
namespace {

using base::Rect;
using windows::Window;

// n windows of 2 to 30 points on and past the canvas, front first; even ids are allowed.
std::vector<Window> smallWindows(int n, const Rect& canvas, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> x(canvas.Left - 20, canvas.Right), y(canvas.Top - 20, canvas.Bottom);
  std::uniform_int_distribution<int> side(2, 30);
  std::vector<Window> out;
  for (int i = 0; i < n; ++i) {
    Window w;
    w.ID = static_cast<uint32_t>(i + 1);
    w.BundleID = (i % 2 == 0) ? "com.allowed" : "com.refused";
    w.Bounds = Rect::FromXYWH(x(rng), y(rng), side(rng), side(rng));
    out.push_back(w);
  }
  return out;
}

std::shared_ptr<testing::FakeRules> allowedOnlyRules() {
  auto r = std::make_shared<testing::FakeRules>();
  r->Bundle("com.allowed", 1);
  return r;
}

// The front-most window of each canvas pixel (-1: none), painted back to front.
std::vector<int> owners(const std::vector<Window>& stack, const Rect& canvas) {
  std::vector<int> owner(static_cast<size_t>(canvas.Area()), -1);
  for (size_t i = stack.size(); i-- > 0;) {
    const Rect r = stack[i].Bounds.Intersect(canvas);
    for (int y = r.Top; y < r.Bottom; ++y) {
      for (int x = r.Left; x < r.Right; ++x) {
        owner[static_cast<size_t>((y - canvas.Top) * canvas.Width() + (x - canvas.Left))] =
            static_cast<int>(i);
      }
    }
  }
  return owner;
}

TEST(MaskManyWindowsTest, LeavesExactlyThePixelsWhoseFrontWindowIsAllowed) {
  const Rect canvas{-50, 20, 350, 320};
  for (unsigned seed : {1u, 2u, 3u}) {
    const std::vector<Window> stack = smallWindows(3000, canvas, seed);
    const std::vector<int> owner = owners(stack, canvas);
    const Region mask = Redactor(allowedOnlyRules()).BuildMaskWithContext(stack, canvas, nullptr);
    std::vector<int> masked(owner.size(), 0);
    for (const Rect& m : mask.Rects) {
      ASSERT_EQ(m.Intersect(canvas), m) << "a mask rectangle past the canvas";
      for (int y = m.Top; y < m.Bottom; ++y) {
        for (int x = m.Left; x < m.Right; ++x) {
          ++masked[static_cast<size_t>((y - canvas.Top) * canvas.Width() + (x - canvas.Left))];
        }
      }
    }
    for (size_t p = 0; p < owner.size(); ++p) {
      const bool shows = owner[p] >= 0 && stack[static_cast<size_t>(owner[p])].BundleID == "com.allowed";
      ASSERT_EQ(masked[p], shows ? 0 : 1) << "seed " << seed << " pixel " << p;
    }
  }
}

TEST(MaskManyWindowsTest, AsksTheRulesOnlyAboutWindowsWithAVisiblePart) {
  const Rect canvas{0, 0, 300, 200};
  std::vector<Window> stack = smallWindows(2000, canvas, 9);
  Window cover;
  cover.ID = 99999;
  cover.BundleID = "com.cover";
  cover.Bounds = Rect{0, 0, 150, 200};  // hides every window wholly inside the left half
  stack.insert(stack.begin(), cover);
  std::multiset<std::string> want;
  std::vector<bool> seen(stack.size(), false);
  for (int o : owners(stack, canvas)) {
    if (o >= 0 && !seen[static_cast<size_t>(o)]) {
      seen[static_cast<size_t>(o)] = true;
      want.insert("bundle:" + stack[static_cast<size_t>(o)].BundleID);
    }
  }
  ASSERT_LT(want.size(), stack.size() / 2) << "the scene hides too few windows to tell";
  auto r = allowedOnlyRules();
  Redactor(r).BuildMaskWithContext(stack, canvas, nullptr);
  std::multiset<std::string> asked;
  for (const std::string& c : r->Calls()) {
    if (c.rfind("bundle:", 0) == 0) asked.insert(c);
  }
  EXPECT_EQ(asked, want);
}

TEST(MaskManyWindowsTest, ACancelledWalkGivesUpWithTheContextsError) {
  const Rect canvas{0, 0, 400, 300};
  const std::vector<Window> stack = smallWindows(500, canvas, 4);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  const base::Result<Region> mask =
      Redactor(allowedOnlyRules()).BuildMaskWithExtendedContext(ctx, stack, canvas, nullptr);
  ASSERT_FALSE(mask.ok());
  EXPECT_TRUE(mask.error().Is(base::Context::Canceled()));
  const base::Result<Region> whole =
      Redactor(allowedOnlyRules()).BuildMaskWithExtendedContext(base::Context::Background(), stack, canvas,
                                                     nullptr);
  ASSERT_TRUE(whole.ok());
  EXPECT_FALSE(whole->Rects.empty());
}

}  // namespace
}  // namespace ovel::capture::redact
