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
    if (decideWindow(w, urlOf(w, bctx)).Allowed) {
      // Points the window only partly covers also show what lies beside it: they stay masked.
      for (const base::Rect& piece : uncovered) {
        allowed.Union(w.Interior ? piece.Intersect(*w.Interior) : piece);
      }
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
