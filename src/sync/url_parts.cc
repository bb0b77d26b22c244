#include "sync/url_parts.h"

#include <string>

#include "sync/case_fold.h"

namespace ovel::sync {

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}
bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}
bool isNonAscii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

base::Error parseError(std::string_view what, std::string_view text) {
  return base::Error::New("parse \"" + std::string(text) + "\": " + std::string(what));
}

// Percent-decodes s; false on a "%" not followed by two hex digits.
bool percentDecode(std::string_view s, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    out->push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    i += 2;
  }
  return true;
}

// A registered name or IP literal without its port; answers the decoded host or an error text.
const char* checkHost(std::string_view host, std::string* decoded) {
  if (host.empty()) return "missing host";
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return "invalid IP literal";
    for (char c : host.substr(1, host.size() - 2)) {
      if (!(isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%')) return "invalid IP literal";
    }
    if (!percentDecode(host, decoded)) return "invalid URL escape";
    return nullptr;
  }
  for (size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (isUnreserved(c) || isSubDelim(c) || isNonAscii(c)) continue;
    if (c != '%') return "invalid character in host name";
    // An escaped ASCII character gives one host two spellings; only escaped UTF-8 is allowed.
    if (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2])) {
      return "invalid URL escape";
    }
    if (hexValue(host[i + 1]) < 8) return "invalid URL escape in host";
    i += 2;
  }
  if (!percentDecode(host, decoded)) return "invalid URL escape";
  return nullptr;
}

bool validUserInfo(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (isUnreserved(c) || isSubDelim(c) || c == ':' || isNonAscii(c)) continue;
    if (c != '%' || i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

}  // namespace

base::Result<HostAndPath> extractHostAndPath(std::string_view text) {
  std::string url;
  if (text.starts_with("http://") || text.starts_with("https://")) {
    url = std::string(text);
  } else {
    url = "http://" + std::string(text);
  }
  for (char c : url) {
    if (isControl(c)) return parseError("invalid control character in URL", url);
  }
  std::string_view rest(url);
  rest.remove_prefix(rest.find("://") + 3);

  const size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  if (const size_t at = authority.find('@'); at != std::string_view::npos) {
    if (!validUserInfo(authority.substr(0, at))) return parseError("invalid user information", url);
    authority.remove_prefix(at + 1);
  }

  // A registered name holds no colon, so the first colon after it (or after an IP literal's
  // closing bracket) starts the port.
  size_t colon = std::string_view::npos;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return parseError("missing ']' in host", url);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return parseError("invalid character after IP literal", url);
      colon = close + 1;
    }
  } else {
    colon = authority.find(':');
  }
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port =
      colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
  for (char c : port) {
    if (c < '0' || c > '9') return parseError("invalid port \"" + std::string(port) + "\"", url);
  }
  std::string decoded_host;
  if (const char* problem = checkHost(host, &decoded_host)) return parseError(problem, url);

  const size_t path_end = rest.find_first_of("?#");
  const std::string_view path = rest.substr(0, path_end);
  std::string decoded_path;
  if (!percentDecode(path, &decoded_path)) return parseError("invalid URL escape in path", url);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string ignored;
    if (!percentDecode(rest.substr(hash + 1), &ignored)) {
      return parseError("invalid URL escape in fragment", url);
    }
  }

  HostAndPath out;
  out.Host = FoldCase(decoded_host);
  if (colon != std::string_view::npos) out.Host += ":" + std::string(port);
  out.Path = FoldCase(decoded_path);
  return out;
}

}  // namespace ovel::sync
