#include "capture/metadata_row.h"

#include <cstdio>

#include "base/time_format.h"
#include "capture/output/csv_format.h"

namespace ovel::capture {

namespace {

constexpr int kMetadataSlots = 3;
constexpr int kFieldsPerSlot = 8;

// The parts of bounds inside canvas that none of the rectangles in front covers.
std::vector<base::Rect> uncoveredParts(const base::Rect& bounds,
                                       const std::vector<base::Rect>& front,
                                       const base::Rect& canvas) {
  const base::Rect start = bounds.Intersect(canvas);
  if (start.Empty()) return {};
  std::vector<base::Rect> parts{start};
  std::vector<base::Rect> next;
  for (const base::Rect& f : front) {
    if (parts.empty()) break;
    const base::Rect clipped = f.Intersect(canvas);
    if (clipped.Empty()) continue;
    next.clear();
    for (const base::Rect& p : parts) {
      for (const base::Rect& piece : base::RectSubtract(p, clipped)) next.push_back(piece);
    }
    parts.swap(next);
  }
  return parts;
}

// The parts of list[index] inside canvas that no window in front of it covers: the windows before
// it in list, or, with covering, every covering window of a lower ZOrder.
std::vector<base::Rect> visibleParts(int index, const std::vector<windows::Window>& list,
                                     const base::Rect& canvas,
                                     const std::vector<windows::Window>* covering = nullptr) {
  const windows::Window& w = list[static_cast<size_t>(index)];
  std::vector<base::Rect> front;
  if (covering != nullptr) {
    for (const windows::Window& c : *covering) {
      if (c.ZOrder < w.ZOrder) front.push_back(c.Bounds);
    }
  } else {
    for (int i = 0; i < index; ++i) front.push_back(list[static_cast<size_t>(i)].Bounds);
  }
  return uncoveredParts(w.Bounds, front, canvas);
}

std::string pair(int64_t a, int64_t b) {
  return "(" + std::to_string(a) + ";" + std::to_string(b) + ")";
}

struct candidate {
  const windows::Window* window;
  double visibility;
  int64_t rule_id;
  std::string_view url;
};

}  // namespace

bool isWindowVisible(int index, const std::vector<windows::Window>& list,
                     const base::Rect& canvas) {
  if (index < 0 || static_cast<size_t>(index) >= list.size()) return false;
  for (const base::Rect& part : visibleParts(index, list, canvas)) {
    if (!part.Empty()) return true;
  }
  return false;
}

std::string BuildScreenshotMetadataRow(base::WallTime time, std::string_view file_name,
                                       const std::vector<windows::Window>& list,
                                       const redact::BrowserContext* browser,
                                       const base::Rect& canvas, windows::Size virtual_size,
                                       windows::Point offset, const redact::Redactor* redactor,
                                       const std::vector<windows::Window>* covering) {
  std::vector<candidate> chosen;
  for (size_t i = 0; i < list.size() && chosen.size() < kMetadataSlots; ++i) {
    const windows::Window& w = list[i];
    const int64_t area = w.Bounds.Area();  // the full bounds, not clipped to the canvas
    if (area <= 0) continue;
    int64_t visible = 0;
    for (const base::Rect& part : visibleParts(static_cast<int>(i), list, canvas, covering)) {
      visible += part.Area();
    }
    std::string_view url;
    if (browser) {
      auto it = browser->URLs.find(static_cast<int64_t>(w.ID));
      if (it != browser->URLs.end()) url = it->second;
    }
    if (redactor == nullptr) continue;
    const redact::AllowDecision allow = redactor->IsAllowed(w, url);
    if (!allow.Allowed) continue;
    chosen.push_back(candidate{&w, static_cast<double>(visible) * 100.0 / static_cast<double>(area),
                               allow.RuleId, url});
  }

  std::vector<std::string> fields;
  fields.reserve(2 + kMetadataSlots * kFieldsPerSlot + 2);
  fields.push_back(base::Timestamp(time));
  fields.emplace_back(file_name);
  for (const candidate& c : chosen) {
    const windows::Window& w = *c.window;
    char visibility[32];
    std::snprintf(visibility, sizeof visibility, "%.1f", c.visibility);
    fields.push_back(std::to_string(c.rule_id));
    fields.emplace_back(visibility);
    fields.push_back(output::CSVField(w.Title));
    fields.push_back(c.url.empty() ? std::string("\"\"") : output::CSVField(c.url));
    fields.push_back(output::CSVField(w.ProcessName));
    fields.push_back(output::CSVField(w.BundleID));
    fields.push_back(pair(static_cast<int64_t>(w.Bounds.Left) - offset.X,
                          static_cast<int64_t>(w.Bounds.Top) - offset.Y));
    fields.push_back(pair(static_cast<int64_t>(w.Bounds.Right) - offset.X,
                          static_cast<int64_t>(w.Bounds.Bottom) - offset.Y));
  }
  for (size_t slot = chosen.size(); slot < kMetadataSlots; ++slot) {
    for (int f = 0; f < kFieldsPerSlot; ++f) fields.emplace_back();
  }
  fields.push_back(pair(virtual_size.Width, virtual_size.Height));
  fields.push_back(pair(offset.X, offset.Y));

  std::string row;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) row.push_back(',');
    row += fields[i];
  }
  return row;
}

}  // namespace ovel::capture
