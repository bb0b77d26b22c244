// A set of pixels held as pixman's banded rectangles: disjoint, sorted by rows and then columns,
// and merged wherever two of them line up. Union and subtraction cost time linear in the
// rectangles of both operands. Used by the mask's region algebra and by the composition of a
// masked frame; kept out of widely included headers. An operation that cannot allocate throws
// std::bad_alloc, as a vector does, so no caller goes on with a set that silently lost pixels.
#pragma once

#include <pixman.h>

#include <span>
#include <vector>

#include "base/rect.h"

namespace ovel::base {

class BandedRegion {
 public:
  // The empty set. Allocates nothing.
  BandedRegion();
  // The pixels of r (nothing for an empty r).
  explicit BandedRegion(const Rect& r);
  // The union of rects, which may overlap; empty rectangles are skipped.
  explicit BandedRegion(std::span<const Rect> rects);
  ~BandedRegion();
  BandedRegion(const BandedRegion& other);
  BandedRegion& operator=(const BandedRegion& other);
  BandedRegion(BandedRegion&& other) noexcept;
  BandedRegion& operator=(BandedRegion&& other) noexcept;

  bool Empty() const;
  // How many rectangles hold the set.
  int RectCount() const;
  // The rectangles, banded: top to bottom, then left to right; none empty, none overlapping.
  std::vector<Rect> Rects() const;
  // Appends the same rectangles to *out.
  void AppendRects(std::vector<Rect>* out) const;

  // Where r lies against the set: wholly outside, wholly inside, or across its edge. An empty r
  // is outside.
  enum class Overlap { kOutside, kInside, kPartly };
  Overlap Locate(const Rect& r) const;

  void Union(const Rect& r);
  void Union(const BandedRegion& other);
  void Subtract(const Rect& r);
  void Subtract(const BandedRegion& other);
  void Intersect(const Rect& r);
  void Intersect(const BandedRegion& other);

  friend bool operator==(const BandedRegion& a, const BandedRegion& b);

 private:
  pixman_region32_t r_;
};

}  // namespace ovel::base
