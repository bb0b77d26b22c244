// Points, sizes and rectangles in doubles, as the window server and the capture framework report
// them (global display points: origin at the top-left corner of the main display, y downwards).
#pragma once

#include <ostream>

namespace ovel::platform {

struct PointD {
  double X = 0;
  double Y = 0;
  friend bool operator==(const PointD&, const PointD&) = default;
};

struct SizeD {
  double Width = 0;
  double Height = 0;
  friend bool operator==(const SizeD&, const SizeD&) = default;
};

// Origin and size. Width or height may be negative as given; the operations below standardise.
struct RectD {
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;

  // The "nothing" rectangle: the neutral element of RectUnion, the answer of a missed intersection.
  static RectD Null();
  static constexpr RectD Zero() { return RectD{}; }

  double MinX() const;
  double MinY() const;
  double MaxX() const;
  double MaxY() const;
  bool Contains(PointD p) const;  // min edges inclusive, max edges exclusive
  friend bool operator==(const RectD&, const RectD&) = default;
};

bool RectIsNull(const RectD& r);
// Null, or zero width or height.
bool RectIsEmpty(const RectD& r);
// Smallest rectangle holding both; a null operand contributes nothing.
RectD RectUnion(const RectD& a, const RectD& b);
// The overlap, or the null rectangle when the two do not overlap (touching edges give a
// zero-size rectangle, which is empty but not null).
RectD RectIntersection(const RectD& a, const RectD& b);
// Width and height made non-negative by moving the origin.
RectD RectStandardize(const RectD& r);

std::ostream& operator<<(std::ostream& os, const RectD& r);

}  // namespace ovel::platform
