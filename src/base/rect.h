// Integer rectangles (left, top, right, bottom; y grows downwards), shared by capture, windows
// and redaction.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <vector>

namespace ovel::base {

struct Rect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;

  static constexpr Rect FromXYWH(int x, int y, int w, int h) { return Rect{x, y, x + w, y + h}; }
  // The one conversion from the platform's double rectangles: each value truncated toward zero
  // (x, y, width and height separately, as the platform reports them).
  static Rect FromDoubles(double x, double y, double w, double h);

  constexpr int Width() const { return Right - Left; }
  constexpr int Height() const { return Bottom - Top; }
  // Empty when right <= left or bottom <= top.
  constexpr bool Empty() const { return Right <= Left || Bottom <= Top; }
  // Width x height in 64 bits; 0 for an empty rectangle.
  constexpr int64_t Area() const {
    return Empty() ? 0 : static_cast<int64_t>(Width()) * static_cast<int64_t>(Height());
  }
  constexpr bool Contains(int x, int y) const {
    return x >= Left && x < Right && y >= Top && y < Bottom;
  }
  // The overlap, or the empty rectangle (0, 0, 0, 0) when the two do not overlap.
  constexpr Rect Intersect(const Rect& o) const {
    Rect r{std::max(Left, o.Left), std::max(Top, o.Top), std::min(Right, o.Right),
           std::min(Bottom, o.Bottom)};
    return r.Empty() ? Rect{} : r;
  }
  constexpr bool Overlaps(const Rect& o) const { return !Intersect(o).Empty(); }
  // The smallest rectangle holding both; an empty operand contributes nothing.
  constexpr Rect Union(const Rect& o) const {
    if (Empty()) return o;
    if (o.Empty()) return *this;
    return Rect{std::min(Left, o.Left), std::min(Top, o.Top), std::max(Right, o.Right),
                std::max(Bottom, o.Bottom)};
  }
  constexpr Rect Offset(int dx, int dy) const {
    return Rect{Left + dx, Top + dy, Right + dx, Bottom + dy};
  }
  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

std::ostream& operator<<(std::ostream& os, const Rect& r);

// The parts of a not covered by b as up to four strips, in this order: top and bottom (a's full
// width), then left and right (only the rows of the overlap). When a and b do not overlap the
// answer is a alone (even when a is empty); when b covers a it is empty.
std::vector<Rect> RectSubtract(const Rect& a, const Rect& b);

}  // namespace ovel::base
