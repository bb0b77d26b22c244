#include "capture/redact/coverage_grid.h"

#include <algorithm>
#include <cstdint>

namespace ovel::capture::redact {

namespace {

constexpr int kMaxTilesPerEdge = 128;
constexpr int kMinTileSide = 32;

// Tiles of side `side` needed to span `length` (length > 0).
int tilesFor(int64_t length, int side) { return static_cast<int>((length + side - 1) / side); }

int64_t longestEdge(const base::Rect& canvas) {
  return std::max<int64_t>({1, static_cast<int64_t>(canvas.Right) - canvas.Left,
                            static_cast<int64_t>(canvas.Bottom) - canvas.Top});
}

// The smallest side that keeps the grid within its tile limit.
int64_t smallestSide(const base::Rect& canvas) {
  return (longestEdge(canvas) + kMaxTilesPerEdge - 1) / kMaxTilesPerEdge;
}

}  // namespace

CoverageGrid::CoverageGrid(const base::Rect& canvas, int tileSide)
    : canvas_(canvas),
      side_(static_cast<int>(std::max<int64_t>(std::max(1, tileSide), smallestSide(canvas)))),
      cols_(0),
      rows_(0) {
  if (canvas_.Empty()) return;
  cols_ = tilesFor(static_cast<int64_t>(canvas_.Right) - canvas_.Left, side_);
  rows_ = tilesFor(static_cast<int64_t>(canvas_.Bottom) - canvas_.Top, side_);
  tiles_.resize(static_cast<size_t>(cols_) * static_cast<size_t>(rows_));
}

int CoverageGrid::TileSideFor(const base::Rect& canvas, std::vector<int> windowSides) {
  const int64_t longest = longestEdge(canvas);
  int64_t side = longest;  // no windows: one tile
  if (!windowSides.empty()) {
    auto mid = windowSides.begin() + static_cast<std::ptrdiff_t>(windowSides.size() / 2);
    std::nth_element(windowSides.begin(), mid, windowSides.end());
    side = 2 * static_cast<int64_t>(*mid);
  }
  side = std::clamp<int64_t>(side, std::max<int64_t>(kMinTileSide, smallestSide(canvas)),
                             std::max<int64_t>(kMinTileSide, longest));
  return static_cast<int>(side);
}

void CoverageGrid::Cover(const base::Rect& r, std::vector<base::Rect>* uncovered) {
  const base::Rect c = r.Intersect(canvas_);
  if (c.Empty()) return;
  // Offsets from the canvas origin fit in 64 bits whatever the canvas's coordinates.
  auto col = [&](int x) { return static_cast<int>((static_cast<int64_t>(x) - canvas_.Left) / side_); };
  auto row = [&](int y) { return static_cast<int>((static_cast<int64_t>(y) - canvas_.Top) / side_); };
  const int col0 = col(c.Left), col1 = col(c.Right - 1);
  const int row0 = row(c.Top), row1 = row(c.Bottom - 1);
  for (int ty = row0; ty <= row1; ++ty) {
    const int64_t top = static_cast<int64_t>(canvas_.Top) + static_cast<int64_t>(ty) * side_;
    for (int tx = col0; tx <= col1; ++tx) {
      const int64_t left = static_cast<int64_t>(canvas_.Left) + static_cast<int64_t>(tx) * side_;
      const base::Rect piece{static_cast<int>(std::max<int64_t>(c.Left, left)),
                             static_cast<int>(std::max<int64_t>(c.Top, top)),
                             static_cast<int>(std::min<int64_t>(c.Right, left + side_)),
                             static_cast<int>(std::min<int64_t>(c.Bottom, top + side_))};
      base::BandedRegion& tile = tiles_[static_cast<size_t>(ty) * static_cast<size_t>(cols_) +
                                  static_cast<size_t>(tx)];
      switch (tile.Locate(piece)) {
        case base::BandedRegion::Overlap::kInside:
          continue;
        case base::BandedRegion::Overlap::kOutside:
          uncovered->push_back(piece);
          break;
        case base::BandedRegion::Overlap::kPartly: {
          base::BandedRegion open(piece);
          open.Subtract(tile);
          open.AppendRects(uncovered);
          break;
        }
      }
      tile.Union(piece);
    }
  }
}

}  // namespace ovel::capture::redact
