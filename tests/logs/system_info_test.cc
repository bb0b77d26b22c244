/*
 * Tests formatBytes, which scales a byte count by powers of 1024 with two decimals. Also tests
 * GetSystemInfo, which reads user and domain through an injected environment lookup and fills in
 * host facts itself.
 */
#include "logs/system_info.h"

#include <map>

#include <gtest/gtest.h>

namespace ovel::logs {
namespace {

TEST(FormatBytesTest, UsesPowersOf1024WithTwoDecimals) {
  // 1048575 is one byte short of 1 MB, so it stays in KB: 1048575/1024 = 1023.999…, which prints
  // as 1024.00 KB. UINT64_MAX is just under 16 EB and prints as 16.00 EB.
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {1073741823, "1024.00 MB"},
      {1073741824, "1.00 GB"},
      {1099511627776ull, "1.00 TB"},
      {1125899906842624ull, "1.00 PB"},
      {1152921504606846976ull, "1.00 EB"},
      {UINT64_MAX, "16.00 EB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(formatBytes(bytes), want) << bytes;
}

// Looks up keys in a fixed map and gives an empty string for any key missing from it, so results
// do not depend on the real environment.
GetenvFunc envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& key) {
    auto it = vars.find(key);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(GetSystemInfoTest, UserFallsBackToUsername) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string user;
  };
  // An empty USER counts as unset, as the second case shows.
  const Case cases[] = {
      {{{"USER", "ann"}, {"USERNAME", "bob"}}, "ann"},
      {{{"USER", ""}, {"USERNAME", "bob"}}, "bob"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetSystemInfo(envOf(c.env)).User, c.user);
}

TEST(GetSystemInfoTest, ReportsHostFacts) {
  const SystemInfo info = GetSystemInfo(envOf({{"USERDOMAIN", "CORP"}}));
  EXPECT_EQ(info.Domain, "CORP");
  EXPECT_FALSE(info.Architecture.empty());
  EXPECT_EQ(info.OSDescription, "linux " + info.Architecture);
  EXPECT_FALSE(info.Machine.empty());
  EXPECT_FALSE(info.StorageAvailable.empty());
  EXPECT_FALSE(info.TotalStorage.empty());
  EXPECT_EQ(info.ScreenResolution, "");
  EXPECT_EQ(info.SystemUptime, "");
  EXPECT_GE(info.ProcessorCount, 1);
  EXPECT_NE(info.ProcessMemoryUsage.find('B'), std::string::npos);
}

}  // namespace
}  // namespace ovel::logs
