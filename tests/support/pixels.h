// Rectangles as the set of pixels they cover, so tests compare areas exactly whatever the
// rectangles' split.
#pragma once

#include <set>
#include <utility>
#include <vector>

#include "base/rect.h"

namespace ovel::testing {

// Every (x, y) inside one of rects.
inline std::set<std::pair<int, int>> Pixels(const std::vector<base::Rect>& rects) {
  std::set<std::pair<int, int>> out;
  for (const base::Rect& r : rects) {
    for (int y = r.Top; y < r.Bottom; ++y) {
      for (int x = r.Left; x < r.Right; ++x) out.insert({x, y});
    }
  }
  return out;
}

}  // namespace ovel::testing
