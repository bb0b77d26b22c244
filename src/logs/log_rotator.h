// Routes the process-wide logger to "Logs/AppLog_Current.txt" plus the console, archives that file
// at start-up and every 10 minutes into "Logs/Archive", and closes it at shutdown. Each rotation
// makes the folders again when they were removed meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/ticker.h"
#include "logs/swappable_writer.h"

namespace ovel::logs {

inline constexpr base::Duration kRotationInterval = std::chrono::minutes(10);
inline constexpr const char* kCurrentLogName = "AppLog_Current.txt";

struct LogRotatorOptions {
  // Paces the rotations and stamps the archive names; the system clock when null.
  base::Clock* clock = nullptr;
  // The console copy of every line; standard error when null.
  std::shared_ptr<base::LogWriter> console;
  // Runs on the rotation worker after each rotation with its outcome (tests wait on it).
  std::function<void(const base::Error&)> afterRotation;
};

class LogRotator {
 public:
  LogRotator(std::string baseDir, std::string version, LogRotatorOptions options = {});
  // Stops the rotator if the owner did not.
  ~LogRotator();
  LogRotator(const LogRotator&) = delete;
  LogRotator& operator=(const LogRotator&) = delete;

  // Installs file plus console logging on the process-wide logger and starts the rotation
  // worker, which archives the file at once. On failure logs to the console only, for good.
  // Call once, from the thread that owns start-up.
  void Start();
  // Ends the rotation worker (waiting for a rotation in progress), then closes the log file;
  // answers the close error. Later lines reach the console only. Idempotent.
  base::Error Stop();

 private:
  class logFile;

  base::Error setupLogging();
  void startRotation();
  base::Error performRotation();
  base::Error rotateCurrentLog(const std::string& currentPath);
  void closeLogFile(const std::shared_ptr<logFile>& file);
  base::Result<std::shared_ptr<logFile>> openCurrentLog(const std::string& currentPath);
  // Both replace the process-wide logger; the caller holds mu_.
  void installFileLogging();
  void fallbackToConsoleOnly();
  void writeHeader(const std::string& currentPath);
  // Needs mu_ held.
  std::string archivePath(const std::string& archiveDir);
  std::string currentPath() const;

  const std::string logDir_;
  const std::string version_;
  base::Clock& clock_;
  const std::shared_ptr<base::LogWriter> console_;
  const std::function<void(const base::Error&)> afterRotation_;
  const std::shared_ptr<SwappableWriter> fileWriter_;
  base::Chan<base::Unit> stopChan_{0};  // closed by Stop

  std::mutex mu_;  // taken before fileWriter_'s own lock, never after
  std::shared_ptr<logFile> currentLogFile_;  // guarded by mu_
  bool consoleOnly_ = false;                 // guarded by mu_: a rotation step failed
  bool started_ = false;                     // guarded by mu_
  bool stopped_ = false;                     // guarded by mu_
  std::optional<int64_t> lastArchiveSecond_;  // guarded by mu_: the newest archive name given

  std::mutex workerMu_;
  std::jthread worker_;  // guarded by workerMu_
};

// A rotator for "<baseDir>/Logs"; touches nothing on disk until Start.
std::unique_ptr<LogRotator> NewLogRotator(std::string baseDir, std::string version,
                                          LogRotatorOptions options = {});

}  // namespace ovel::logs
