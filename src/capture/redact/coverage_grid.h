// What the windows walked so far cover of a canvas, front-most first. The canvas is cut into
// square tiles, each holding its own banded region, so a window is compared only with what lies
// near it: the walk over a stack of windows costs time about linear in the windows, where one
// region for the whole canvas would grow with every window and make the walk quadratic.
#pragma once

#include <span>
#include <vector>

#include "base/rect.h"
#include "base/banded_region.h"

namespace ovel::capture::redact {

class CoverageGrid {
 public:
  // Nothing is covered yet. tileSide is raised where needed to keep the grid within 128 tiles
  // along each edge.
  CoverageGrid(const base::Rect& canvas, int tileSide);

  // A tile side for windows whose sides (the larger of width and height, inside the canvas) are
  // given: about twice the median, so a typical window meets a few tiles; never more than 128
  // tiles along an edge of the canvas, never less than 32 points.
  static int TileSideFor(const base::Rect& canvas, std::vector<int> windowSides);

  // Appends to *uncovered the parts of r inside the canvas that nothing covered before, as
  // disjoint rectangles (cut at tile edges), and counts r as covered from then on.
  void Cover(const base::Rect& r, std::vector<base::Rect>* uncovered);

 private:
  base::Rect canvas_;
  int side_;
  int cols_;
  int rows_;
  std::vector<base::BandedRegion> tiles_;  // row by row
};

}  // namespace ovel::capture::redact
