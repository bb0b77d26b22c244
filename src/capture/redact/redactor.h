// The fail-closed redactor: decides from the team's rules which windows may be seen and turns
// that into the black mask of a frame. Whatever is not the visible part of an allowed window is
// masked; without a rules manager everything is.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/rect.h"
#include "base/rgba_image.h"
#include "capture/redact/apps_manager.h"
#include "capture/redact/region.h"
#include "capture/windows/window.h"

namespace ovel::capture::redact {

// Browser URLs of one frame, keyed by window id (not process id). A window without an entry, or
// with an empty one, has no URL.
struct BrowserContext {
  std::map<int64_t, std::string> URLs;
};

// What the pipeline knows about one frame beyond its window list.
struct RedactionContext {
  std::optional<BrowserContext> Browser;
  std::vector<base::Rect> OverlayRects;  // always blacked out, not clipped to the canvas
};

// The answer of the single allow check: the deciding rule's id, 0 when refused.
struct AllowDecision {
  bool Allowed = false;
  int64_t RuleId = 0;
  friend bool operator==(const AllowDecision&, const AllowDecision&) = default;
};

class Redactor {
 public:
  // rules may be null: then every mask covers the whole canvas and nothing is allowed.
  explicit Redactor(std::shared_ptr<AppsManager> rules);

  // The region to black out: the canvas minus the visible parts of allowed windows (windows
  // front-most first), plus every non-empty overlay rectangle of ctx (which may be null). The
  // canvas part is held as disjoint banded rectangles, the overlay rectangles follow as they are.
  // Rules are asked only about windows with some part inside the canvas that no window further
  // in front covers. Each window covers what lies behind it within its Bounds; an allowed one
  // uncovers only what lies within its Interior as well, when it has one. Time about linear in
  // the windows.
  Region BuildMaskWithExtendedContext(const std::vector<windows::Window>& windows,
                                      const base::Rect& canvas,
                                      const RedactionContext* ctx) const;
  // The same mask, given up with done's error once done is cancelled: a frame of thousands of
  // windows never holds up a stop.
  base::Result<Region> BuildMaskWithExtendedContext(const base::Context& done,
                                                    const std::vector<windows::Window>& windows,
                                                    const base::Rect& canvas,
                                                    const RedactionContext* ctx) const;
  // The same mask without overlay rectangles; bctx may be null.
  Region BuildMaskWithContext(const std::vector<windows::Window>& windows,
                              const base::Rect& canvas, const BrowserContext* bctx) const;
  // Paints every rectangle of mask (clipped to the image) opaque black. A null or empty mask
  // changes nothing.
  static void ApplyMask(base::RgbaImage& image, const Region* mask);

  // Whether window w, showing url, is allowed: the decision the mask makes for it. Its
  // application is judged by its bundle identifier when it has one, by its process name only when
  // it has none; a window whose identifier could not be read is refused. A browser needs both an
  // allowing application rule and an allowing URL rule.
  AllowDecision IsAllowed(const windows::Window& w, std::string_view url) const;
  // The same for an application known by its bundle identifier alone.
  AllowDecision IsAllowed(std::string_view bundle_id, std::string_view url) const;
  // Whether either name is one of the supported browsers.
  static bool IsBrowser(std::string_view bundle_id, std::string_view process_name);

 private:
  base::Result<Region> buildMask(const base::Context& done,
                                 const std::vector<windows::Window>& windows,
                                 const base::Rect& canvas, const BrowserContext* bctx) const;
  AllowDecision decide(std::string_view bundle_id, std::string_view process_name,
                       std::string_view url) const;
  AllowDecision decideWindow(const windows::Window& w, std::string_view url) const;
  std::optional<sync::Rule> applicationRule(std::string_view bundle_id,
                                            std::string_view process_name) const;

  std::shared_ptr<AppsManager> appsManager_;
};

// rules may be null.
inline Redactor NewRedactor(std::shared_ptr<AppsManager> rules) {
  return Redactor(std::move(rules));
}

}  // namespace ovel::capture::redact
