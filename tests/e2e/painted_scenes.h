// Scenes of windows painted in one exact colour each, and reading what the agent made of them as a
// person would: saved JPEGs decoded to RGB, where each pixel tells which window it came from, and
// the fields of its CSV rows.
#pragma once

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent_harness.h"

namespace ovel::e2e {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

inline bool near(const Rgb& a, const Rgb& b, int tol) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;

  Rgb at(int x, int y) const {
    const unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return Rgb{p[0], p[1], p[2]};
  }
  // Whether the pixel and its neighbours two pixels away all show c, so the blends JPEG makes
  // along edges never count.
  bool shows(int x, int y, const Rgb& c) const {
    if (x < 2 || y < 2 || x + 2 >= width || y + 2 >= height) return false;
    return near(at(x, y), c, 24) && near(at(x - 2, y), c, 24) && near(at(x + 2, y), c, 24) &&
           near(at(x, y - 2), c, 24) && near(at(x, y + 2), c, 24);
  }
  // Pixels that show c on a 3-pixel grid inside [x0, x1) × [y0, y1).
  int count(const Rgb& c, int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = std::max(2, y0); y < std::min(height - 2, y1); y += 3) {
      for (int x = std::max(2, x0); x < std::min(width - 2, x1); x += 3) n += shows(x, y, c);
    }
    return n;
  }
  int count(const Rgb& c) const { return count(c, 0, 0, width, height); }
};

inline json rgb(const Rgb& c) { return json::array({c.r, c.g, c.b}); }

// A scene window: pid's application owns it; it is painted in fill.
inline json window(int id, int pid, const std::string& title, std::array<int, 4> frame,
                   const Rgb& fill, int layer = 0) {
  return {{"id", id},       {"pid", pid},        {"title", title},
          {"frame", frame}, {"fill", rgb(fill)}, {"layer", layer}};
}

// A timeline action at `at` ms, on windowId when it is not 0.
inline json act(int at, const std::string& what, int windowId = 0) {
  json a = {{"at_ms", at}, {"do", what}};
  if (windowId != 0) a["window"] = windowId;
  return a;
}

// The JPEG at path as RGB; empty when it cannot be read or decoded.
inline std::optional<Image> decode(const std::string& path) {
  const std::string bytes = readAll(path);
  tjhandle tj = tjInitDecompress();
  Image img;
  int sub = 0, cs = 0;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  bool ok = tjDecompressHeader3(tj, data, bytes.size(), &img.width, &img.height, &sub, &cs) == 0;
  if (ok) {
    img.rgb.resize(static_cast<size_t>(img.width) * img.height * 3);
    ok = tjDecompress2(tj, data, bytes.size(), img.rgb.data(), img.width, 0, img.height, TJPF_RGB,
                       TJFLAG_ACCURATEDCT) == 0;
  }
  tjDestroy(tj);
  if (!ok) return std::nullopt;
  return img;
}

// Every file in dir decoded, in name order; one that cannot be decoded fails the test and is left
// out.
inline std::vector<std::pair<std::string, Image>> decodedFrames(const std::string& dir) {
  std::vector<std::string> names = filesIn(dir);
  std::sort(names.begin(), names.end());
  std::vector<std::pair<std::string, Image>> out;
  for (const std::string& name : names) {
    std::optional<Image> img = decode(dir + "/" + name);
    EXPECT_TRUE(img) << name << " is undecodable";
    if (img) out.emplace_back(name, std::move(*img));
  }
  return out;
}

// Splits one CSV line; quoted fields may hold commas and doubled quotes.
inline std::vector<std::string> csvFields(const std::string& line) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      out.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// The rows of every CSV file in dir, header lines left out, each split into its fields.
inline std::vector<std::vector<std::string>> csvRows(const std::string& dir) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& file : filesIn(dir)) {
    std::istringstream in(readAll(dir + "/" + file));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) rows.push_back(csvFields(line));
  }
  return rows;
}

// "(x;y)" as a pair of ints.
inline std::pair<int, int> pointField(const std::string& f) {
  int x = 0, y = 0;
  std::sscanf(f.c_str(), "(%d;%d)", &x, &y);
  return {x, y};
}

}  // namespace ovel::e2e
