// A server's reply text made safe to quote in an error or a log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ovel::sync {

// At most this many bytes of reply text reach an error or a log line.
inline constexpr size_t kReplyExcerptBytes = 256;
// Secrets shorter than this are not masked: they would shred ordinary text.
inline constexpr size_t kMinSecretBytes = 8;

// The start of body as one line: control characters (C0, DEL and C1) and invalid UTF-8 removed,
// every occurrence of a secret replaced by "***", then cut to kReplyExcerptBytes on a character
// boundary. A secret cut off at the end of the text (a reply read only in part) is masked too.
std::string ReplyExcerpt(std::string_view body, const std::vector<std::string_view>& secrets);

}  // namespace ovel::sync
