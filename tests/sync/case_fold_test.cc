#include "sync/case_fold.h"

#include <gtest/gtest.h>

namespace ovel::sync {
namespace {

struct FoldCase_ {
  const char* a;
  const char* b;
  bool equal;
};

class EqualFoldTest : public ::testing::TestWithParam<FoldCase_> {};

TEST_P(EqualFoldTest, ComparesUnderSimpleCaseFolding) {
  const FoldCase_& c = GetParam();
  EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, EqualFoldTest,
    ::testing::Values(FoldCase_{"COM.Google.Chrome", "com.google.chrome", true},
                      FoldCase_{"Textedit", "TEXTEDIT", true},
                      FoldCase_{"\xE2\x84\xAA" "elvin", "kelvin", true},     // Kelvin sign
                      FoldCase_{"\xC5\xBF" "afari", "Safari", true},          // long s
                      FoldCase_{"\xC3\x9C" "ber", "\xC3\xBC" "ber", true},    // U with diaeresis
                      FoldCase_{"\xCE\xA3", "\xCF\x82", true},                // sigma, final sigma
                      FoldCase_{"stra\xC3\x9F" "e", "strasse", false},        // no full folding
                      FoldCase_{"chrome", "chrome ", false},
                      FoldCase_{"", "", true},
                      // Invalid bytes stay themselves, so two of them never compare equal.
                      FoldCase_{"\xFF", "\xFE", false},
                      FoldCase_{"a\xC3", "A\xC3", true}));

}  // namespace
}  // namespace ovel::sync
