#include "base/time_format.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace ovel::base {

namespace {

// Splits t into whole seconds and milliseconds so that ms is always in [0, 1000).
void splitMillis(WallTime t, int64_t* secs, int64_t* ms) {
  const int64_t total_ms =
      std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t s = total_ms / 1000;
  int64_t r = total_ms % 1000;
  if (r < 0) {
    r += 1000;
    s -= 1;
  }
  *secs = s;
  *ms = r;
}

std::tm utcTm(int64_t secs) {
  std::tm tm{};
  const time_t tt = static_cast<time_t>(secs);
  gmtime_r(&tt, &tm);
  return tm;
}

}  // namespace

std::string Timestamp(WallTime t) {
  int64_t secs, ms;
  splitMillis(t, &secs, &ms);
  const std::tm tm = utcTm(secs);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

std::string ArchiveStamp(WallTime t) {
  int64_t secs, ms;
  splitMillis(t, &secs, &ms);
  const std::tm tm = utcTm(secs);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string Rfc3339Local(WallTime t) {
  int64_t secs, ms;
  splitMillis(t, &secs, &ms);
  std::tm tm{};
  const time_t tt = static_cast<time_t>(secs);
  localtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    std::snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    const long a = off < 0 ? -off : off;
    std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600,
                  (a % 3600) / 60);
  }
  return buf;
}

namespace {
// Appends v / 10^prec with the fraction's trailing zeros (and a bare point) removed.
void appendFrac(std::string& out, uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  out += std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac == 0) return;
  std::string digits(prec, '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}
}  // namespace

std::string DurationText(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  const uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  std::string out = neg ? "-" : "";
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      appendFrac(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      appendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  const uint64_t hours = u / 3600000000000ULL;
  const uint64_t rem = u % 3600000000000ULL;
  const uint64_t mins = rem / 60000000000ULL;
  const uint64_t secs_ns = rem % 60000000000ULL;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
  appendFrac(out, secs_ns, 9);
  out += "s";
  return out;
}

double DurationMillis(Duration d) {
  const int64_t n = d.count();
  // Whole milliseconds and the rest, so large values keep every digit they can.
  return static_cast<double>(n / 1000000) + static_cast<double>(n % 1000000) / 1e6;
}

}  // namespace ovel::base
