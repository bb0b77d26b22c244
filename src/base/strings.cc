/*
 * Holds ASCII-only case and space helpers, byte-bounded UTF-8 truncation, lexical path cleaning
 * and joining, and hex encoding. None of it touches the file system; CleanPath gives the normal
 * form that JoinPath and DirName return.
 */
#include "base/strings.h"

#include <vector>

namespace ovel::base {

namespace {
// Only A to Z are folded, so bytes of multi-byte UTF-8 characters pass through unchanged and the
// result never depends on locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

std::string AsciiToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string_view TruncateUtf8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t n = max_bytes;
  // Step back over continuation bytes to the lead byte of the character that straddles the cut.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // A leading .. stays in a relative path since nothing can be popped, and is dropped in a
    // rooted one; "../a/.." gives ".." and "/../a" gives "/a".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

namespace {
std::string joinAll(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto part : parts) {
    // Empty parts are skipped, so JoinPath("", "b") gives "b", not "/b"; all empty gives "" rather
    // than CleanPath's ".".
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined.empty() ? std::string() : CleanPath(joined);
}
}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) { return joinAll({a, b}); }
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return joinAll({a, b, c});
}
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c,
                     std::string_view d) {
  return joinAll({a, b, c, d});
}

std::string LowerHex(std::span<const uint8_t> bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t k = p.rfind('/');
  return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

std::string DirName(std::string_view p) {
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  // Keeping the slash means "/a" gives CleanPath("/") = "/", while "a/b" gives "a".
  return CleanPath(p.substr(0, k + 1));
}

}  // namespace ovel::base
