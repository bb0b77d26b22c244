// Facts about the host, written at the top of every new log file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ovel::logs {

struct SystemInfo {
  std::string OSDescription;  // "<os> <arch>", e.g. "linux amd64"
  std::string Architecture;   // "amd64", "arm64", ...
  std::string Machine;        // host name; empty when unreadable
  std::string User;           // USER, else USERNAME
  std::string Domain;         // USERDOMAIN
  std::string StorageAvailable;  // formatBytes of the space unprivileged users may use on "/"
  std::string TotalStorage;      // formatBytes of the size of "/"
  std::string ScreenResolution;  // always empty
  std::string SystemUptime;      // always empty
  int64_t ProcessorCount = 0;    // logical processors this process may run on
  std::string ProcessMemoryUsage;  // formatBytes of the live heap allocation
};

// Reads an environment variable; unset reads as empty.
using GetenvFunc = std::function<std::string(const std::string& key)>;

// Collects the facts; never fails (unreadable facts stay empty). Any thread.
SystemInfo GetSystemInfo();
SystemInfo GetSystemInfo(const GetenvFunc& getenv);

// "%d B" below 1 KiB, else "%.2f %cB" in powers of 1024 (KB … EB): 1536 is "1.50 KB".
std::string formatBytes(uint64_t b);

}  // namespace ovel::logs
