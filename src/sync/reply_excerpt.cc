#include "sync/reply_excerpt.h"

#include <algorithm>

#include "base/strings.h"

namespace ovel::sync {

namespace {

constexpr std::string_view kMask = "***";

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t utf8Length(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  }
  return n;
}

// Keeps printable characters only; a newline or tab becomes a space so words stay apart.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t n = utf8Length(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    if (n == 1) {
      if (b == '\n' || b == '\t' || b == '\r') {
        if (!out.empty() && out.back() != ' ') out.push_back(' ');
      } else if (b >= 0x20 && b != 0x7f) {
        out.push_back(static_cast<char>(b));
      }
    } else if (!(n == 2 && b == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0)) {
      out.append(s.substr(i, n));  // C1 controls are U+0080..U+009F: 0xC2 0x80..0x9F
    }
    i += n;
  }
  return out;
}

void maskAll(std::string& text, std::string_view secret) {
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), kMask);
    at += kMask.size();
  }
}

// Masks a secret's leading part at the very end of text (the rest was never read).
void maskCutOff(std::string& text, std::string_view secret) {
  for (size_t n = std::min(secret.size() - 1, text.size()); n >= kMinSecretBytes / 2; --n) {
    if (std::string_view(text).substr(text.size() - n) == secret.substr(0, n)) {
      text.replace(text.size() - n, n, kMask);
      return;
    }
  }
}

}  // namespace

std::string ReplyExcerpt(std::string_view body, const std::vector<std::string_view>& secrets) {
  std::string text = printable(body);
  for (std::string_view secret : secrets) {
    if (secret.size() < kMinSecretBytes) continue;
    // A secret carrying characters that printable() drops could never be found in its output.
    const std::string clean = printable(secret);
    if (clean.size() < kMinSecretBytes) continue;
    maskAll(text, clean);
    maskCutOff(text, clean);
  }
  if (text.size() > kReplyExcerptBytes) {
    text.resize(base::TruncateUtf8(text, kReplyExcerptBytes).size());
  }
  return text;
}

}  // namespace ovel::sync
