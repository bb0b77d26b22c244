// Routes the process-wide logger to "Logs/AppLog_Current.txt" plus the console, archives that file
// at start-up and every 10 minutes into "Logs/Archive", and closes it at shutdown. An archive takes
// its final name ("AppLog_<time>.txt", which the uploader sends) only once no line reaches it any
// more and it is synced. A log file or folder removed while the agent runs is made again within a
// second, with a warning; a line cut short by a full disk is taken back, so every line of every
// log file is one whole JSON object.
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
  // Time between two rotations; a simulated desktop may shorten it.
  base::Duration interval = kRotationInterval;
  // A test seam: runs on the rotation worker once the current file is moved aside, before the new
  // file takes over.
  std::function<void()> afterMoveAside;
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

  // A current file moved into the archive folder under a name the uploader never takes, and the
  // name it takes once complete.
  struct movedArchive {
    std::string temporary;
    std::string final;
  };

  base::Error setupLogging();
  void startRotation();
  base::Error performRotation();
  // Moves the current file aside into the archive folder; nothing when there is no current file.
  base::Result<std::optional<movedArchive>> rotateCurrentLog(const std::string& currentPath);
  // Gives a complete, synced archive its final name.
  void publishArchive(const movedArchive& archive);
  // What an earlier run left: archives it moved aside but did not publish, and temporaries of the
  // archive name record. Needs mu_ held.
  void finishEarlierRun();
  void closeLogFile(const std::shared_ptr<logFile>& file);
  base::Result<std::shared_ptr<logFile>> openCurrentLog(const std::string& currentPath);
  // Both replace the process-wide logger; the caller holds mu_.
  void installFileLogging();
  void fallbackToConsoleOnly();
  void writeHeader(const std::string& currentPath);
  // Needs mu_ held.
  std::string archivePath(const std::string& archiveDir);
  // The second of the newest archive name recorded by any run; nothing (with a warning) when the
  // record is missing, is not a small regular file, or names a time too far ahead.
  std::optional<int64_t> recordedArchiveSecond(const std::string& record, int64_t now);
  std::string currentPath() const;

  const std::string logDir_;
  const std::string version_;
  base::Clock& clock_;
  const std::shared_ptr<base::LogWriter> console_;
  const std::function<void(const base::Error&)> afterRotation_;
  const base::Duration interval_;
  const std::function<void()> afterMoveAside_;
  const std::shared_ptr<SwappableWriter> fileWriter_;
  base::Chan<base::Unit> stopChan_{0};  // closed by Stop
  // Notified by the log file when it made itself again; the worker writes the warning, since the
  // file cannot write a line while it writes one.
  std::shared_ptr<base::Signal> recreated_ = std::make_shared<base::Signal>();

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
