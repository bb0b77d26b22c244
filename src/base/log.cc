/*
 * Structured logging built from a process-wide level filter, a global Logger behind a mutex, and
 * Loggers that render lines as JSON or console text to a list of writers. A Logger is a handle to
 * an Impl shared between copies. With and WithOutputs copy the Impl and change only the copy, so
 * loggers made earlier keep their fields and outputs. WriteFields filters by level, formats the
 * time once, and renders each format at most once per call, reusing the text for every output of
 * that format. String values are escaped into valid JSON and UTF-8, and numbers are written in the
 * shortest text that reads back.
 */
#include "base/log.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>

#include "base/time_format.h"

namespace ovel::base {

namespace {
// Stored as an int and compared numerically with the level, so everything is written until
// SetGlobalLevel raises it.
std::atomic<int> g_level{static_cast<int>(Level::kDebug)};

// Guards the global slot; Log hands out copies taken under it.
std::mutex g_log_mu;
Logger& globalSlot() {
  static Logger* logger = new Logger();  // never destroyed: workers may log during exit
  return *logger;
}

// Shortest text that reads back as d, in plain decimal notation for everyday magnitudes (600000,
// not 6e+05) and in exponent notation only for the very large and very small.
void appendNumber(std::string& out, double d) {
  char buf[64];
  const double mag = std::fabs(d);
  // Example: 600000 falls in the fixed range and prints "600000", while 1.5e-7 is below 1e-6 and
  // uses general form. Without a precision, to_chars gives the shortest text that reads back as d.
  const auto fmt = (mag == 0 || (mag >= 1e-6 && mag < 1e21)) ? std::chars_format::fixed
                                                              : std::chars_format::general;
  auto res = std::to_chars(buf, buf + sizeof buf, d, fmt);
  // When the text does not fit buf, the shortest form with no format forced is used instead.
  if (res.ec != std::errc()) res = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, res.ptr);
}

// JSON has no NaN or infinity literals, so these are written as quoted strings.
void appendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  appendNumber(out, d);
}

// The console form writes the same names without quotes.
void appendDoublePlain(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) {
    out += std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
    return;
  }
  appendNumber(out, d);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t utf8Len(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t min;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  // Keeps the payload bits of the lead byte: mask 0x1F for 2 bytes, 0x0F for 3 and 0x07 for 4.
  uint32_t cp = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, which is below 0x80), values above U+10FFFF and
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}
}  // namespace

// A value outside the five cases falls back to "info".
std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
  }
  return "info";
}

void SetGlobalLevel(Level level) { g_level.store(static_cast<int>(level)); }
Level GlobalLevel() { return static_cast<Level>(g_level.load()); }

// mu_ serializes writers, so concurrent lines sent to one FdWriter do not interleave.
Error FdWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write log line");
    }
    off += static_cast<size_t>(n);
  }
  return Error();
}

void AppendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8Len(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// A Duration becomes a number of milliseconds and a WallTime becomes an RFC 3339 string. The last
// branch writes the remaining alternative as a JSON array of strings.
void LogValue::AppendJson(std::string& out) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(out, v);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          appendDouble(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Duration>) {
          appendDouble(out, DurationMillis(v));
        } else if constexpr (std::is_same_v<T, WallTime>) {
          AppendJsonString(out, Rfc3339Local(v));
        } else {
          out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            AppendJsonString(out, v[i]);
          }
          out += ']';
        }
      },
      v_);
}

// Strings, numbers and times are written bare and unescaped. Everything else, such as booleans,
// null and lists, uses its JSON form.
void LogValue::AppendConsole(std::string& out) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += v;
        } else if constexpr (std::is_same_v<T, double>) {
          appendDoublePlain(out, v);
        } else if constexpr (std::is_same_v<T, Duration>) {
          appendDoublePlain(out, DurationMillis(v));
        } else if constexpr (std::is_same_v<T, WallTime>) {
          out += Rfc3339Local(v);
        } else {
          AppendJson(out);
        }
      },
      v_);
}

struct Logger::Impl {
  std::vector<LogOutput> outputs;
  std::vector<LogField> context;
  Clock* clock = &SystemClock();
};

Logger::Logger() {
  auto impl = std::make_shared<Impl>();
  impl->outputs.push_back({LogFormat::kJson, std::make_shared<FdWriter>(STDERR_FILENO)});
  impl_ = std::move(impl);
}

Logger::Logger(std::vector<LogOutput> outputs, Clock* clock) {
  auto impl = std::make_shared<Impl>();
  impl->outputs = std::move(outputs);
  impl->clock = clock ? clock : &SystemClock();
  impl_ = std::move(impl);
}

Logger Logger::With(std::string key, LogValue value) const {
  auto impl = std::make_shared<Impl>(*impl_);
  impl->context.push_back({std::move(key), std::move(value)});
  return Logger(std::shared_ptr<const Impl>(std::move(impl)));
}

Logger Logger::WithOutputs(std::vector<LogOutput> outputs) const {
  auto impl = std::make_shared<Impl>(*impl_);
  impl->outputs = std::move(outputs);
  return Logger(std::shared_ptr<const Impl>(std::move(impl)));
}

// Fields come in this order: level, With fields in the order they were added, call fields, time,
// then message. Absent values are dropped, and a repeated key is written once for each field that
// carries it.
std::string Logger::RenderJson(Level level, std::string_view msg,
                               const std::vector<LogField>& fields, std::string_view time) const {
  std::string out;
  out.reserve(128);
  out += "{\"level\":\"";
  out += LevelName(level);
  out += '"';
  auto add = [&](const LogField& f) {
    if (f.value.Absent()) return;
    out += ',';
    AppendJsonString(out, f.key);
    out += ':';
    f.value.AppendJson(out);
  };
  for (const auto& f : impl_->context) add(f);
  for (const auto& f : fields) add(f);
  out += ",\"time\":";
  AppendJsonString(out, time);
  out += ",\"message\":";
  AppendJsonString(out, msg);
  out += "}\n";
  return out;
}

std::string Logger::RenderConsole(Level level, std::string_view msg,
                                  const std::vector<LogField>& fields,
                                  std::string_view time) const {
  // Indexed by the level's integer value, kDebug through kFatal.
  static const char* kTags[] = {"DBG", "INF", "WRN", "ERR", "FTL"};
  std::string out(time);
  out += ' ';
  out += kTags[static_cast<int>(level)];
  out += ' ';
  out += msg;
  auto add = [&](const LogField& f) {
    if (f.value.Absent()) return;
    out += ' ';
    out += f.key;
    out += '=';
    f.value.AppendConsole(out);
  };
  for (const auto& f : impl_->context) add(f);
  for (const auto& f : fields) add(f);
  out += '\n';
  return out;
}

void Logger::WriteFields(Level level, std::string_view msg,
                         const std::vector<LogField>& fields) const {
  // Fatal lines pass the filter whatever the level.
  if (static_cast<int>(level) < g_level.load() && level != Level::kFatal) return;
  if (impl_->outputs.empty()) return;
  // Formatting the time costs more than the rest of a short line: done once, for every sink.
  const std::string time = Rfc3339Local(impl_->clock->WallNow());
  std::string json, console;
  for (const auto& out : impl_->outputs) {
    if (!out.writer) continue;
    if (out.format == LogFormat::kJson) {
      // A rendered line is never empty, so an empty string means this format has not been rendered
      // yet.
      if (json.empty()) json = RenderJson(level, msg, fields, time);
      (void)out.writer->Write(json);  // a failing sink never stops the others
    } else {
      if (console.empty()) console = RenderConsole(level, msg, fields, time);
      (void)out.writer->Write(console);
    }
  }
}

void Logger::Write(Level level, std::string_view msg, LogFields fields) const {
  WriteFields(level, msg, std::vector<LogField>(fields));
}

void Logger::Debug(std::string_view msg, LogFields fields) const { Write(Level::kDebug, msg, fields); }
void Logger::Info(std::string_view msg, LogFields fields) const { Write(Level::kInfo, msg, fields); }
void Logger::Warn(std::string_view msg, LogFields fields) const { Write(Level::kWarn, msg, fields); }
void Logger::Error(std::string_view msg, LogFields fields) const { Write(Level::kError, msg, fields); }

// _exit ends the process without running exit handlers. The line has already gone out through each
// writer's Write call.
void Logger::Fatal(std::string_view msg, LogFields fields) const {
  Write(Level::kFatal, msg, fields);
  ::_exit(1);
}

// The copy shares the Impl, so a later SetLog does not change loggers already handed out.
Logger Log() {
  std::lock_guard lock(g_log_mu);
  return globalSlot();
}

void SetLog(Logger logger) {
  std::lock_guard lock(g_log_mu);
  globalSlot() = std::move(logger);
}

}  // namespace ovel::base
