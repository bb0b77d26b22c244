#include "capture/redact/region.h"

#include <algorithm>

namespace ovel::capture::redact {

namespace {

constexpr size_t kCoalesceAbove = 64;

bool contains(const base::Rect& outer, const base::Rect& inner) {
  return outer.Left <= inner.Left && outer.Top <= inner.Top && inner.Right <= outer.Right &&
         inner.Bottom <= outer.Bottom;
}

// True when the two rectangles' bounding box is exactly their union, so merging them never
// blacks out (or, in an allowed region, reveals) anything new: one holds the other, or they
// share their rows or their columns and overlap or touch along the other axis.
bool canMerge(const base::Rect& a, const base::Rect& b) {
  if (contains(a, b) || contains(b, a)) return true;
  if (a.Top == b.Top && a.Bottom == b.Bottom) return a.Left <= b.Right && b.Left <= a.Right;
  if (a.Left == b.Left && a.Right == b.Right) return a.Top <= b.Bottom && b.Top <= a.Bottom;
  return false;
}

base::Rect mergeRects(const base::Rect& a, const base::Rect& b) {
  return base::Rect{std::min(a.Left, b.Left), std::min(a.Top, b.Top), std::max(a.Right, b.Right),
                    std::max(a.Bottom, b.Bottom)};
}

}  // namespace

void Region::Union(const base::Rect& r) {
  if (r.Empty()) return;
  Rects.push_back(r);
  if (Rects.size() > kCoalesceAbove) coalesce();
}

void Region::Subtract(const base::Rect& s) {
  if (s.Empty()) return;
  std::vector<base::Rect> out;
  out.reserve(Rects.size() + 4);
  for (const base::Rect& r : Rects) {
    for (const base::Rect& piece : base::RectSubtract(r, s)) out.push_back(piece);
  }
  Rects = std::move(out);
  if (Rects.size() > kCoalesceAbove) coalesce();
}

void Region::coalesce() {
  if (Rects.size() < 2) return;
  std::vector<base::Rect> merged;
  merged.reserve(Rects.size());
  for (const base::Rect& r : Rects) {
    auto m = std::find_if(merged.begin(), merged.end(),
                          [&](const base::Rect& other) { return canMerge(r, other); });
    if (m != merged.end()) {
      *m = mergeRects(r, *m);
    } else {
      merged.push_back(r);
    }
  }
  Rects = std::move(merged);
}

}  // namespace ovel::capture::redact
