#include "platform/geometry.h"

#include <algorithm>
#include <limits>

namespace ovel::platform {

RectD RectD::Null() {
  constexpr double inf = std::numeric_limits<double>::infinity();
  return RectD{inf, inf, 0, 0};
}

double RectD::MinX() const { return Width < 0 ? X + Width : X; }
double RectD::MinY() const { return Height < 0 ? Y + Height : Y; }
double RectD::MaxX() const { return Width < 0 ? X : X + Width; }
double RectD::MaxY() const { return Height < 0 ? Y : Y + Height; }

bool RectD::Contains(PointD p) const {
  return !RectIsEmpty(*this) && p.X >= MinX() && p.X < MaxX() && p.Y >= MinY() && p.Y < MaxY();
}

bool RectIsNull(const RectD& r) {
  return r.X == std::numeric_limits<double>::infinity() ||
         r.Y == std::numeric_limits<double>::infinity();
}

bool RectIsEmpty(const RectD& r) { return RectIsNull(r) || r.Width == 0 || r.Height == 0; }

RectD RectStandardize(const RectD& r) {
  if (RectIsNull(r)) return r;
  return RectD{r.MinX(), r.MinY(), r.MaxX() - r.MinX(), r.MaxY() - r.MinY()};
}

RectD RectUnion(const RectD& a, const RectD& b) {
  if (RectIsNull(a)) return RectStandardize(b);
  if (RectIsNull(b)) return RectStandardize(a);
  double x0 = std::min(a.MinX(), b.MinX());
  double y0 = std::min(a.MinY(), b.MinY());
  double x1 = std::max(a.MaxX(), b.MaxX());
  double y1 = std::max(a.MaxY(), b.MaxY());
  return RectD{x0, y0, x1 - x0, y1 - y0};
}

RectD RectIntersection(const RectD& a, const RectD& b) {
  if (RectIsNull(a) || RectIsNull(b)) return RectD::Null();
  double x0 = std::max(a.MinX(), b.MinX());
  double y0 = std::max(a.MinY(), b.MinY());
  double x1 = std::min(a.MaxX(), b.MaxX());
  double y1 = std::min(a.MaxY(), b.MaxY());
  if (x1 < x0 || y1 < y0) return RectD::Null();
  return RectD{x0, y0, x1 - x0, y1 - y0};
}

std::ostream& operator<<(std::ostream& os, const RectD& r) {
  if (RectIsNull(r)) return os << "(null)";
  return os << "(" << r.X << ", " << r.Y << ", " << r.Width << " x " << r.Height << ")";
}

}  // namespace ovel::platform
