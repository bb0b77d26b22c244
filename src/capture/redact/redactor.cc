#include "capture/redact/redactor.h"

#include <algorithm>
#include <utility>

#include "capture/browserutil/browser.h"
#include "base/banded_region.h"
#include "capture/redact/coverage_grid.h"

namespace ovel::capture::redact {

namespace {

// Cancellation is tested this often during the window walk: rarely enough to cost nothing, often
// enough that a walk of any length stops within milliseconds.
constexpr size_t kWindowsPerCancelCheck = 64;

bool allows(const std::optional<sync::Rule>& rule) {
  return rule && rule->Access == sync::kAccessAllow;
}

std::string_view urlOf(const windows::Window& w, const BrowserContext* bctx) {
  if (bctx == nullptr) return {};
  auto it = bctx->URLs.find(static_cast<int64_t>(w.ID));
  return it == bctx->URLs.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

Redactor::Redactor(std::shared_ptr<AppsManager> rules) : appsManager_(std::move(rules)) {}

bool Redactor::IsBrowser(std::string_view bundle_id, std::string_view process_name) {
  return browserutil::IsBrowser(bundle_id, process_name);
}

std::optional<sync::Rule> Redactor::applicationRule(std::string_view bundle_id,
                                                    std::string_view process_name) const {
  // A process name is anyone's to choose; a bundle identifier is not. The name counts only for an
  // application that has no identifier.
  if (!bundle_id.empty()) return appsManager_->FindRuleForBundle(bundle_id);
  return appsManager_->FindRuleForProcess(process_name);
}

AllowDecision Redactor::decide(std::string_view bundle_id, std::string_view process_name,
                               std::string_view url) const {
  if (!appsManager_) return {};
  if (browserutil::IsBrowserApp(bundle_id, process_name)) {
    // A browser shows whatever page is open, so both the browser and its page must be allowed.
    if (!allows(applicationRule(bundle_id, process_name)) || url.empty()) return {};
    std::optional<sync::Rule> ur = appsManager_->FindRuleForUrl(url);
    return allows(ur) ? AllowDecision{true, ur->Id} : AllowDecision{};
  }
  if (std::optional<sync::Rule> ur = appsManager_->FindRuleForUrl(url); allows(ur)) {
    return {true, ur->Id};
  }
  if (std::optional<sync::Rule> ar = applicationRule(bundle_id, process_name); allows(ar)) {
    return {true, ar->Id};
  }
  return {};
}

Region Redactor::BuildMaskWithContext(const std::vector<windows::Window>& windows,
                                      const base::Rect& canvas, const BrowserContext* bctx) const {
  return std::move(buildMask(base::Context::Background(), windows, canvas, bctx)).value();
}

base::Result<Region> Redactor::buildMask(const base::Context& done,
                                         const std::vector<windows::Window>& windows,
                                         const base::Rect& canvas,
                                         const BrowserContext* bctx) const {
  Region mask = NewRegion();
  if (!appsManager_) {
    mask.Union(canvas);
    return mask;
  }
  if (canvas.Empty()) return mask;

  std::vector<int> sides;
  sides.reserve(windows.size());
  for (const windows::Window& w : windows) {
    const base::Rect inside = w.Bounds.Intersect(canvas);
    if (!inside.Empty()) sides.push_back(std::max(inside.Width(), inside.Height()));
  }
  CoverageGrid covered(canvas, CoverageGrid::TileSideFor(canvas, std::move(sides)));
  std::vector<base::Rect> allowed;  // visible parts of allowed windows, disjoint
  std::vector<base::Rect> visible;
  for (size_t i = 0; i < windows.size(); ++i) {
    if (i % kWindowsPerCancelCheck == 0 && done.Done()) return done.Err();
    const windows::Window& w = windows[i];
    visible.clear();
    // A window that is not allowed still hides what lies behind it.
    covered.Cover(w.Bounds, &visible);
    if (visible.empty()) continue;  // hidden, or outside the frame: no rule is asked about it
    if (decideWindow(w, urlOf(w, bctx)).Allowed) {
      // Points the window only partly covers also show what lies beside it: they stay masked.
      for (const base::Rect& piece : visible) {
        const base::Rect shown = w.Interior ? piece.Intersect(*w.Interior) : piece;
        if (!shown.Empty()) allowed.push_back(shown);
      }
    }
  }
  base::BandedRegion masked(canvas);
  masked.Subtract(base::BandedRegion(allowed));
  mask.Rects = masked.Rects();
  return mask;
}

Region Redactor::BuildMaskWithExtendedContext(const std::vector<windows::Window>& windows,
                                              const base::Rect& canvas,
                                              const RedactionContext* ctx) const {
  return std::move(BuildMaskWithExtendedContext(base::Context::Background(), windows, canvas, ctx))
      .value();
}

base::Result<Region> Redactor::BuildMaskWithExtendedContext(
    const base::Context& done, const std::vector<windows::Window>& windows,
    const base::Rect& canvas, const RedactionContext* ctx) const {
  const BrowserContext* bctx = (ctx && ctx->Browser) ? &*ctx->Browser : nullptr;
  base::Result<Region> mask = buildMask(done, windows, canvas, bctx);
  if (mask.ok() && ctx) {
    for (const base::Rect& o : ctx->OverlayRects) mask->Union(o);
  }
  return mask;
}

void Redactor::ApplyMask(base::RgbaImage& image, const Region* mask) {
  if (mask == nullptr) return;
  for (const base::Rect& r : mask->Rects) image.Fill(r, 0, 0, 0, 255);
}

AllowDecision Redactor::decideWindow(const windows::Window& w, std::string_view url) const {
  if (w.BundleIDUnreadable) return {};
  return decide(w.BundleID, w.ProcessName, url);
}

AllowDecision Redactor::IsAllowed(const windows::Window& w, std::string_view url) const {
  return decideWindow(w, url);
}

AllowDecision Redactor::IsAllowed(std::string_view bundle_id, std::string_view url) const {
  return decide(bundle_id, {}, url);
}

}  // namespace ovel::capture::redact
