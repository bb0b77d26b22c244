/*
 * Gives a pixman_region32_t C++ value semantics. Each constructor initializes r_, the destructor
 * finalizes it, a copy duplicates its rectangle storage, and a move hands that storage over and
 * leaves the source empty. Operations that take a Rect build a temporary one-box region, and each
 * pixman call that can fail goes through check so that a failure becomes std::bad_alloc. Empty
 * rectangles are filtered out before they reach pixman.
 */
#include "base/banded_region.h"

#include <new>
#include <utility>

namespace ovel::base {

namespace {

// Rect's four edges map directly onto pixman's x1, y1, x2, y2. pixman treats x2 and y2 as
// exclusive.
pixman_box32_t boxOf(const Rect& r) { return pixman_box32_t{r.Left, r.Top, r.Right, r.Bottom}; }

// pixman reports a failed allocation by returning false; this converts that into the exception the
// header promises.
void check(pixman_bool_t ok) {
  if (!ok) throw std::bad_alloc();
}

// A one-rectangle region that needs no allocation, so it never fails and needs no cleanup.
class single {
 public:
  explicit single(const Rect& r) {
    const pixman_box32_t box = boxOf(r);
    pixman_region32_init_with_extents(&r_, &box);
  }
  ~single() { pixman_region32_fini(&r_); }
  single(const single&) = delete;
  single& operator=(const single&) = delete;
  const pixman_region32_t* get() const { return &r_; }

 private:
  pixman_region32_t r_;
};

}  // namespace

BandedRegion::BandedRegion() { pixman_region32_init(&r_); }

BandedRegion::BandedRegion(const Rect& r) {
  // A plain init allocates nothing, so initializing again with the extents leaves nothing behind.
  // An empty r therefore stays the empty set.
  pixman_region32_init(&r_);
  if (!r.Empty()) {
    const pixman_box32_t box = boxOf(r);
    pixman_region32_init_with_extents(&r_, &box);
  }
}

BandedRegion::BandedRegion(std::span<const Rect> rects) {
  std::vector<pixman_box32_t> boxes;
  boxes.reserve(rects.size());
  for (const Rect& r : rects) {
    // Empty rectangles are dropped here, so pixman only sees boxes with area.
    if (!r.Empty()) boxes.push_back(boxOf(r));
  }
  // Sorts the boxes into bands and merges them; leaves an empty region when it fails.
  if (!pixman_region32_init_rects(&r_, boxes.data(), static_cast<int>(boxes.size()))) {
    // On failure the region is finalized before throwing, because no destructor runs for a partly
    // constructed object.
    pixman_region32_fini(&r_);
    throw std::bad_alloc();
  }
}

BandedRegion::~BandedRegion() { pixman_region32_fini(&r_); }

BandedRegion::BandedRegion(const BandedRegion& other) {
  // r_ is initialized first because pixman_region32_copy expects an initialized destination.
  pixman_region32_init(&r_);
  if (!pixman_region32_copy(&r_, &other.r_)) {
    pixman_region32_fini(&r_);
    throw std::bad_alloc();
  }
}

BandedRegion& BandedRegion::operator=(const BandedRegion& other) {
  // The self-assignment guard avoids copying a region onto itself.
  if (this != &other) check(pixman_region32_copy(&r_, &other.r_));
  return *this;
}

// Copying the struct hands over the storage pointer. Reinitializing the source keeps the two
// objects from finalizing the same storage.
BandedRegion::BandedRegion(BandedRegion&& other) noexcept : r_(other.r_) {
  // The storage moves with the struct; the source becomes the empty set, which owns nothing.
  pixman_region32_init(&other.r_);
}

BandedRegion& BandedRegion::operator=(BandedRegion&& other) noexcept {
  if (this != &other) {
    // This object's own storage is freed before it takes the other's, since the struct assignment
    // would overwrite the only pointer to it.
    pixman_region32_fini(&r_);
    r_ = other.r_;
    pixman_region32_init(&other.r_);
  }
  return *this;
}

bool BandedRegion::Empty() const { return !pixman_region32_not_empty(&r_); }

int BandedRegion::RectCount() const { return pixman_region32_n_rects(&r_); }

std::vector<Rect> BandedRegion::Rects() const {
  std::vector<Rect> out;
  AppendRects(&out);
  return out;
}

void BandedRegion::AppendRects(std::vector<Rect>* out) const {
  int n = 0;
  const pixman_box32_t* boxes = pixman_region32_rectangles(&r_, &n);
  // Reserving once avoids repeated growth when appending many rectangles.
  out->reserve(out->size() + static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    out->push_back(Rect{boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2});
  }
}

BandedRegion::Overlap BandedRegion::Locate(const Rect& r) const {
  // An empty r is answered before pixman is asked.
  if (r.Empty()) return Overlap::kOutside;
  pixman_box32_t box = boxOf(r);
  switch (pixman_region32_contains_rectangle(&r_, &box)) {
    case PIXMAN_REGION_IN: return Overlap::kInside;
    case PIXMAN_REGION_PART: return Overlap::kPartly;
    case PIXMAN_REGION_OUT: break;
  }
  return Overlap::kOutside;
}

void BandedRegion::Union(const Rect& r) {
  if (r.Empty()) return;
  // The one-box region is destroyed at the end of this scope, after the union has already copied
  // what it needs.
  const single s(r);
  check(pixman_region32_union(&r_, &r_, s.get()));
}

void BandedRegion::Union(const BandedRegion& other) {
  check(pixman_region32_union(&r_, &r_, &other.r_));
}

void BandedRegion::Subtract(const Rect& r) {
  if (r.Empty()) return;
  const single s(r);
  check(pixman_region32_subtract(&r_, &r_, s.get()));
}

void BandedRegion::Subtract(const BandedRegion& other) {
  check(pixman_region32_subtract(&r_, &r_, &other.r_));
}

void BandedRegion::Intersect(const Rect& r) {
  // Intersecting with nothing leaves nothing, so the region is cleared without calling into
  // pixman.
  if (r.Empty()) {
    pixman_region32_clear(&r_);
    return;
  }
  // This pixman call takes an origin and a size rather than the two edges, so Width and Height are
  // passed in place of Right and Bottom.
  check(pixman_region32_intersect_rect(&r_, &r_, r.Left, r.Top, static_cast<unsigned>(r.Width()),
                                       static_cast<unsigned>(r.Height())));
}

void BandedRegion::Intersect(const BandedRegion& other) {
  check(pixman_region32_intersect(&r_, &r_, &other.r_));
}

bool operator==(const BandedRegion& a, const BandedRegion& b) {
  // An emptied region may keep the extents it had; no pixels is no pixels.
  if (a.Empty() || b.Empty()) return a.Empty() == b.Empty();
  return pixman_region32_equal(&a.r_, &b.r_);
}

}  // namespace ovel::base
