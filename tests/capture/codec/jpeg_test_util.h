// Decoding helpers for checking encoded JPEG files.
#pragma once

#include <turbojpeg.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rgba_image.h"

namespace ovel::capture::codec::testing {

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3
};

// A bare TurboJPEG encode of an RGBA image, 4:4:4: what the agent's files are compared with.
// Empty when it fails.
inline std::string TurboEncode(const base::RgbaImage& img, int quality) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::string bytes;
  if (tjCompress2(tj, img.Pix(), img.Width(), img.Stride(), img.Height(), TJPF_RGBA, &out, &size,
                  TJSAMP_444, quality, 0) == 0) {
    bytes.assign(reinterpret_cast<const char*>(out), size);
  }
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

inline std::optional<Decoded> Decode(std::string_view jpeg) {
  tjhandle tj = tjInitDecompress();
  Decoded d;
  int sub = 0, cs = 0;
  const auto* buf = reinterpret_cast<const unsigned char*>(jpeg.data());
  std::optional<Decoded> out;
  if (tjDecompressHeader3(tj, buf, jpeg.size(), &d.width, &d.height, &sub, &cs) == 0) {
    d.rgb.resize(static_cast<size_t>(d.width) * d.height * 3);
    if (tjDecompress2(tj, buf, jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0) ==
        0) {
      out = std::move(d);
    }
  }
  tjDestroy(tj);
  return out;
}

// The first quantisation table of the file (luminance) in natural order, if any.
inline std::optional<std::array<int, 64>> LuminanceTable(std::string_view jpeg) {
  static constexpr int kNatural[64] = {
      0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
      41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
      30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  const auto* p = reinterpret_cast<const uint8_t*>(jpeg.data());
  for (size_t i = 2; i + 4 + 65 <= jpeg.size();) {
    if (p[i] != 0xFF) return std::nullopt;
    const uint8_t marker = p[i + 1];
    const size_t len = (static_cast<size_t>(p[i + 2]) << 8) | p[i + 3];
    if (marker == 0xDB) {
      if ((p[i + 4] >> 4) != 0) return std::nullopt;  // 16-bit tables never occur at baseline
      std::array<int, 64> table{};
      for (int k = 0; k < 64; ++k) table[kNatural[k]] = p[i + 5 + k];
      return table;
    }
    i += 2 + len;
  }
  return std::nullopt;
}

// The IJG luminance table scaled for a quality, as every baseline encoder computes it.
inline std::array<int, 64> ExpectedLuminanceTable(int quality) {
  static constexpr int kBase[64] = {
      16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
      14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
      18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
      49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
  std::array<int, 64> out{};
  for (int i = 0; i < 64; ++i) {
    int v = (kBase[i] * scale + 50) / 100;
    out[i] = v < 1 ? 1 : v > 255 ? 255 : v;
  }
  return out;
}

}  // namespace ovel::capture::codec::testing
