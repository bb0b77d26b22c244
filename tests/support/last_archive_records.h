// What a hostile or careless local user may leave at "Logs/.last_archive", the record of the newest
// log archive name: none of it may block, flood or steer the log rotation. Shared by the rotator's
// tests and the agent's.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace ovel::testing {

struct LastArchiveRecord {
  const char* name;
  // Puts the record at path; now is the clock's second, for a record relative to it.
  std::function<void(const std::string& path, int64_t now)> plant;
};
inline void PrintTo(const LastArchiveRecord& r, std::ostream* os) { *os << r.name; }

inline std::vector<LastArchiveRecord> HostileLastArchiveRecords() {
  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  return {
      {"Fifo", [](const std::string& p, int64_t) { ::mkfifo(p.c_str(), 0600); }},
      {"LinkToDevZero",
       [](const std::string& p, int64_t) { std::filesystem::create_symlink("/dev/zero", p); }},
      {"LinkToAFileOfANumber",
       [write](const std::string& p, int64_t now) {
         write(p + ".elsewhere", std::to_string(now + 8) + "\n");
         std::filesystem::create_symlink(p + ".elsewhere", p);
       }},
      {"LargestNumber",
       [write](const std::string& p, int64_t) { write(p, "9223372036854775807\n"); }},
      {"AYearAhead",
       [write](const std::string& p, int64_t now) {
         write(p, std::to_string(now + 366 * 24 * 3600) + "\n");
       }},
      {"LargeFile",
       [write](const std::string& p, int64_t) { write(p, std::string(1 << 20, '1')); }},
      {"Words", [write](const std::string& p, int64_t) { write(p, "soon\n"); }},
  };
}

}  // namespace ovel::testing
