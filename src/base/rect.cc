/*
 * Converts the platform's double rectangles to integers without overflow, prints rectangles, and
 * splits the part of one rectangle not covered by another into disjoint strips.
 */
#include "base/rect.h"

#include <cmath>
#include <limits>

namespace ovel::base {

namespace {
// NaN gives 0 and values beyond int's range clamp to its ends, since casting them would be
// undefined; 3.9 gives 3 and -3.9 gives -3.
int truncateToInt(double v) {
  if (std::isnan(v)) return 0;
  double t = std::trunc(v);
  if (t >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (t <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(t);
}
}  // namespace

Rect Rect::FromDoubles(double x, double y, double w, double h) {
  const int l = truncateToInt(x);
  const int t = truncateToInt(y);
  // Right and bottom are summed in 64 bits and then clamped, so x = 2147483000 with w = 1000 gives
  // Right = INT_MAX instead of wrapping.
  const int64_t r = static_cast<int64_t>(l) + truncateToInt(w);
  const int64_t b = static_cast<int64_t>(t) + truncateToInt(h);
  auto clampInt = [](int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
  };
  return Rect{l, t, clampInt(r), clampInt(b)};
}

std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << "(" << r.Left << "," << r.Top << ")-(" << r.Right << "," << r.Bottom << ")";
}

std::vector<Rect> RectSubtract(const Rect& a, const Rect& b) {
  const Rect i = a.Intersect(b);
  if (i.Empty()) return {a};
  std::vector<Rect> out;
  out.reserve(4);
  // The top and bottom strips span a's full width, so the side strips are limited to the overlap's
  // rows to keep all four disjoint.
  if (i.Top > a.Top) out.push_back(Rect{a.Left, a.Top, a.Right, i.Top});
  if (i.Bottom < a.Bottom) out.push_back(Rect{a.Left, i.Bottom, a.Right, a.Bottom});
  if (i.Left > a.Left) out.push_back(Rect{a.Left, i.Top, i.Left, i.Bottom});
  if (i.Right < a.Right) out.push_back(Rect{i.Right, i.Top, a.Right, i.Bottom});
  return out;
}

}  // namespace ovel::base
