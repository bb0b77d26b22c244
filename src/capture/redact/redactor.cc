#include "capture/redact/redactor.h"

#include <utility>

#include "capture/browserutil/browser.h"

namespace ovel::capture::redact {

namespace {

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

bool Redactor::urlAllowed(std::string_view url) const {
  return !url.empty() && allows(appsManager_->FindRuleForUrl(url));
}

bool Redactor::windowAllowed(const windows::Window& w, const BrowserContext* bctx) const {
  const std::string_view url = urlOf(w, bctx);
  if (IsBrowser(w.BundleID, w.ProcessName)) {
    // A browser shows whatever page is open, so both the browser and its page must be allowed.
    return allows(appsManager_->FindRuleForWindow(w.BundleID, w.ProcessName)) && urlAllowed(url);
  }
  return urlAllowed(url) || allows(appsManager_->FindRuleForWindow(w.BundleID, w.ProcessName));
}

Region Redactor::BuildMaskWithContext(const std::vector<windows::Window>& windows,
                                      const base::Rect& canvas, const BrowserContext* bctx) const {
  Region mask = NewRegion();
  mask.Union(canvas);
  if (!appsManager_) return mask;

  Region allowed = NewRegion();
  Region covered = NewRegion();  // what windows further in front already take
  std::vector<base::Rect> uncovered;
  std::vector<base::Rect> next;
  for (const windows::Window& w : windows) {
    uncovered.assign(1, w.Bounds);
    for (const base::Rect& c : covered.Rects) {
      next.clear();
      for (const base::Rect& u : uncovered) {
        for (const base::Rect& piece : base::RectSubtract(u, c)) next.push_back(piece);
      }
      uncovered.swap(next);
      if (uncovered.empty()) break;
    }
    if (uncovered.empty()) continue;  // hidden: no rule is asked about it
    if (windowAllowed(w, bctx)) {
      for (const base::Rect& piece : uncovered) allowed.Union(piece);
    }
    // A window that is not allowed still hides what lies behind it.
    for (const base::Rect& piece : uncovered) covered.Union(piece);
  }
  for (const base::Rect& a : allowed.Rects) mask.Subtract(a);
  return mask;
}

Region Redactor::BuildMaskWithExtendedContext(const std::vector<windows::Window>& windows,
                                              const base::Rect& canvas,
                                              const RedactionContext* ctx) const {
  const BrowserContext* bctx = (ctx && ctx->Browser) ? &*ctx->Browser : nullptr;
  Region mask = BuildMaskWithContext(windows, canvas, bctx);
  if (ctx) {
    for (const base::Rect& o : ctx->OverlayRects) mask.Union(o);
  }
  return mask;
}

void Redactor::ApplyMask(base::RgbaImage& image, const Region* mask) {
  if (mask == nullptr) return;
  for (const base::Rect& r : mask->Rects) image.Fill(r, 0, 0, 0, 255);
}

AllowDecision Redactor::IsAllowed(std::string_view bundle_id, std::string_view url) const {
  if (!appsManager_) return {};
  if (IsBrowser(bundle_id, "")) {
    if (!allows(appsManager_->FindRuleForBundle(bundle_id)) || url.empty()) return {};
    std::optional<sync::Rule> ur = appsManager_->FindRuleForUrl(url);
    return allows(ur) ? AllowDecision{true, ur->Id} : AllowDecision{};
  }
  if (std::optional<sync::Rule> ur = appsManager_->FindRuleForUrl(url); allows(ur)) {
    return {true, ur->Id};
  }
  if (std::optional<sync::Rule> br = appsManager_->FindRuleForBundle(bundle_id); allows(br)) {
    return {true, br->Id};
  }
  return {};
}

}  // namespace ovel::capture::redact
