#include "capture/redact/region.h"

#include "base/banded_region.h"

namespace ovel::capture::redact {

void Region::Union(const base::Rect& r) {
  if (!r.Empty()) Rects.push_back(r);
}

void Region::Subtract(const base::Rect& s) {
  if (s.Empty()) return;
  base::BandedRegion banded(Rects);
  banded.Subtract(s);
  Rects = banded.Rects();
}

}  // namespace ovel::capture::redact
