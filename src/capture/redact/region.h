// A set of rectangles to black out: the union of its rectangles.
#pragma once

#include <vector>

#include "base/rect.h"

namespace ovel::capture::redact {

struct Region {
  // Min inclusive, max exclusive. Never holds an empty rectangle. Rectangles added by Union may
  // overlap others; after Subtract none overlap.
  std::vector<base::Rect> Rects;

  // Adds r as it is (an empty r changes nothing).
  void Union(const base::Rect& r);
  // Removes s (an empty s changes nothing); the rest is held as disjoint banded rectangles.
  void Subtract(const base::Rect& s);
};

inline Region NewRegion() { return Region{}; }

}  // namespace ovel::capture::redact
