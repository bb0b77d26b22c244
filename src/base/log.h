// The structured logger: JSON lines ("level", context fields, event fields, "time", "message")
// plus a human-readable console copy, child loggers and a global minimum level.
//
//   base::Log().Info("Screenshot saved", {{"path", path}, {"encode_ms", took}, {"error", err}});
//   auto log = base::Log().With("component", "sync");
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace ovel::base {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4 };
std::string_view LevelName(Level level);  // "debug", "info", "warn", "error", "fatal"

// Lines below this level are dropped everywhere.
void SetGlobalLevel(Level level);
Level GlobalLevel();

// A sink for log lines: each call carries one whole line, line feed included.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual Error Write(std::string_view line) = 0;
};

// Writes each line with one write(2) on a descriptor it does not own, one line at a time.
class FdWriter final : public LogWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view line) override;

 private:
  int fd_;
  std::mutex mu_;  // serialises lines that need more than one write(2)
};

// One field value. An absent error (or a default-made value) adds no member at all.
class LogValue {
 public:
  LogValue() = default;
  LogValue(const char* s) : v_(std::string(s ? s : "")) {}            // NOLINT
  LogValue(std::string s) : v_(std::move(s)) {}                        // NOLINT
  LogValue(std::string_view s) : v_(std::string(s)) {}                 // NOLINT
  LogValue(bool b) : v_(b) {}                                          // NOLINT
  LogValue(double d) : v_(d) {}                                        // NOLINT
  LogValue(float d) : v_(static_cast<double>(d)) {}                    // NOLINT
  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                             std::is_signed_v<I>, int> = 0>
  LogValue(I i) : v_(static_cast<int64_t>(i)) {}                       // NOLINT
  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                             std::is_unsigned_v<I>, int> = 0>
  LogValue(I i) : v_(static_cast<uint64_t>(i)) {}                      // NOLINT
  template <typename R, typename P>
  LogValue(std::chrono::duration<R, P> d)                              // NOLINT: milliseconds
      : v_(std::chrono::duration_cast<Duration>(d)) {}
  LogValue(WallTime t) : v_(t) {}                                      // NOLINT
  LogValue(std::vector<std::string> list) : v_(std::move(list)) {}     // NOLINT
  LogValue(const Error& e) {                                           // NOLINT
    if (e) v_ = e.Message();
  }

  bool Absent() const { return std::holds_alternative<std::monostate>(v_); }
  void AppendJson(std::string& out) const;
  void AppendConsole(std::string& out) const;

 private:
  std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, Duration, WallTime,
               std::vector<std::string>>
      v_;
};

struct LogField {
  std::string key;
  LogValue value;
};
using LogFields = std::initializer_list<LogField>;

enum class LogFormat { kJson, kConsole };

// Where a logger writes, and in which form.
struct LogOutput {
  LogFormat format;
  std::shared_ptr<LogWriter> writer;
};

// Appends s to out as a JSON string literal (invalid UTF-8 becomes U+FFFD).
void AppendJsonString(std::string& out, std::string_view s);

// Immutable and cheap to copy; safe to use from any thread.
class Logger {
 public:
  // JSON lines on standard error: the facility's default.
  Logger();
  Logger(std::vector<LogOutput> outputs, Clock* clock = &SystemClock());

  // A child that adds a context field to every line and keeps this logger's writers and clock.
  Logger With(std::string key, LogValue value) const;
  // A child with the same context fields that writes to other outputs.
  Logger WithOutputs(std::vector<LogOutput> outputs) const;

  void Debug(std::string_view msg, LogFields fields = {}) const;
  void Info(std::string_view msg, LogFields fields = {}) const;
  void Warn(std::string_view msg, LogFields fields = {}) const;
  void Error(std::string_view msg, LogFields fields = {}) const;
  // Writes the line, then ends the process with status 1 (no destructors, no exit handlers).
  [[noreturn]] void Fatal(std::string_view msg, LogFields fields = {}) const;
  void Write(Level level, std::string_view msg, LogFields fields) const;
  // The same line with fields built at run time.
  void WriteFields(Level level, std::string_view msg, const std::vector<LogField>& fields) const;

  // The rendered file and console lines. time is the line's time as RFC 3339 text, formatted
  // once for every sink of the line.
  std::string RenderJson(Level level, std::string_view msg, const std::vector<LogField>& fields,
                         std::string_view time) const;
  std::string RenderConsole(Level level, std::string_view msg,
                            const std::vector<LogField>& fields, std::string_view time) const;

 private:
  struct Impl;
  explicit Logger(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The process-wide logger. Log() hands out a snapshot, so a line goes wholly through the old or
// the new logger while SetLog() replaces it.
Logger Log();
void SetLog(Logger logger);

}  // namespace ovel::base
