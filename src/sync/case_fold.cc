/*
 * Folds text for case-insensitive comparison. FoldCase walks the string and decodes each
 * well-formed UTF-8 sequence. It maps the code point through an ASCII fast path or a binary search
 * of the external fold table, then re-encodes it. EqualFold compares the two folded results.
 */
#include "sync/case_fold.h"

#include <algorithm>

namespace ovel::sync {

namespace {

uint32_t foldCodePoint(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  const auto* begin = detail::kCaseFoldTable;
  const auto* end = detail::kCaseFoldTable + detail::kCaseFoldTableSize;
  // lower_bound needs kCaseFoldTable sorted by from in ascending order; a code point absent from
  // the table folds to itself.
  const auto* it = std::lower_bound(
      begin, end, cp, [](const detail::CaseFoldPair& p, uint32_t v) { return p.from < v; });
  return (it != end && it->from == cp) ? it->to : cp;
}

// Decodes one well-formed UTF-8 sequence at s[i]; answers its length, 0 when malformed.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  size_t len = 0;
  uint32_t v = 0;
  uint32_t min = 0;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, v = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, v = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, v = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string counts as malformed.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects overlong forms, values past the Unicode range and surrogates. Example: C3 A9 gives
  // (0x03<<6)|0x29 = 0xE9, which is at least 0x80, so it is accepted. C0 80 gives 0, below 0x80,
  // so it is rejected.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    const size_t len = decodeUtf8(s, i, &cp);
    // Only the first byte of a malformed sequence is copied, so decoding resumes at the very next
    // byte.
    if (len == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    appendUtf8(out, foldCodePoint(cp));
    i += len;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding may change a character's byte length (the Kelvin sign folds to "k"), so compare the
  // folded forms rather than the lengths first.
  return FoldCase(a) == FoldCase(b);
}

}  // namespace ovel::sync
