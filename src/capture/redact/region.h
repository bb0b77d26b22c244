// A set of rectangles to black out: the union of its rectangles.
#pragma once

#include <vector>

#include "base/rect.h"

namespace ovel::capture::redact {

struct Region {
  // Min inclusive, max exclusive. Never holds an empty rectangle; rectangles may touch and, after
  // Union, overlap.
  std::vector<base::Rect> Rects;

  // Adds r (an empty r changes nothing); past 64 rectangles one merging pass runs.
  void Union(const base::Rect& r);
  // Removes s from every rectangle (an empty s changes nothing); past 64 rectangles one merging
  // pass runs.
  void Subtract(const base::Rect& s);

 private:
  // One pass that merges each rectangle into the first earlier one it joins without adding area.
  void coalesce();
};

inline Region NewRegion() { return Region{}; }

}  // namespace ovel::capture::redact
