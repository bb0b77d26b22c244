// Unicode simple case folding: identifiers and URL parts compare "ignoring case" through it, so
// "COM.GOOGLE.CHROME", "Textedit" and the Kelvin sign in "\u212A" all meet their folded forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovel::sync {

// s with every code point replaced by its simple case folding. Bytes that are not valid UTF-8
// are kept as they are, so two different invalid sequences never fold to the same text.
std::string FoldCase(std::string_view s);

// True when a and b are equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

namespace detail {
struct CaseFoldPair {
  uint32_t from;
  uint32_t to;
};
extern const CaseFoldPair kCaseFoldTable[];
extern const size_t kCaseFoldTableSize;
}  // namespace detail

}  // namespace ovel::sync
