#include "logs/log_rotator.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>

#include "base/file_publish.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "logs/system_info.h"

namespace ovel::logs {

namespace {
// Owner only, like the capture folders: the lines name windows, addresses and the signed-in user.
constexpr mode_t kLogDirMode = 0700;
constexpr mode_t kLogFileMode = 0600;

// Creates dir (and missing parents) and takes it to kLogDirMode, also when an earlier run made it
// with a wider mode.
base::Error makeLogDir(const std::string& dir) {
  if (base::Error err = base::MakeDirs(dir, kLogDirMode)) return err;
  if (::chmod(dir.c_str(), kLogDirMode) != 0) return base::Error::FromErrno(errno, "chmod " + dir);
  return base::Error();
}
// Archive names are stamped to the second; bounds the search for a free one.
constexpr int kMaxArchiveSecondsAhead = 3600;
// The second of the newest archive name given, kept beside the logs so that a restart within that
// second never gives the same name to another log, even once the first one was uploaded.
constexpr const char* kLastArchiveName = ".last_archive";

std::optional<int64_t> readLastArchiveSecond(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end == text->data()) return std::nullopt;
  return value;
}

// Flushes a closed file's content to disk before it is published under another name.
base::Error syncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Error::FromErrno(errno, "open " + path);
  base::Error err;
  if (::fsync(fd) != 0) err = base::Error::FromErrno(errno, "sync " + path);
  ::close(fd);
  return err;
}
}  // namespace

// The open current log file: one whole line per write, one write at a time. Once closed, writes
// fail instead of reaching a descriptor number the process may have reused.
class LogRotator::logFile final : public base::LogWriter {
 public:
  explicit logFile(int fd) : fd_(fd) {}
  ~logFile() override { (void)Close(); }

  base::Error Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return base::Error::New("log file is closed");
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Error::FromErrno(errno, "write log file");
      }
      off += static_cast<size_t>(n);
    }
    return base::Error();
  }

  base::Error Close() {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return base::Error();
    const int fd = std::exchange(fd_, -1);
    // Whole on disk before it is uploaded as an archive.
    base::Error err;
    if (::fsync(fd) != 0) err = base::Error::FromErrno(errno, "sync log file");
    if (::close(fd) != 0 && !err) err = base::Error::FromErrno(errno, "close log file");
    return err;
  }

 private:
  std::mutex mu_;
  int fd_;  // guarded by mu_
};

std::unique_ptr<LogRotator> NewLogRotator(std::string baseDir, std::string version,
                                          LogRotatorOptions options) {
  return std::make_unique<LogRotator>(std::move(baseDir), std::move(version), std::move(options));
}

LogRotator::LogRotator(std::string baseDir, std::string version, LogRotatorOptions options)
    : logDir_(base::JoinPath(baseDir, "Logs")),
      version_(std::move(version)),
      clock_(options.clock ? *options.clock : base::SystemClock()),
      console_(options.console ? std::move(options.console)
                               : std::make_shared<base::FdWriter>(STDERR_FILENO)),
      afterRotation_(std::move(options.afterRotation)),
      fileWriter_(NewSwappableWriter()) {}

LogRotator::~LogRotator() { (void)Stop(); }

std::string LogRotator::currentPath() const { return base::JoinPath(logDir_, kCurrentLogName); }

void LogRotator::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
  }
  if (base::Error err = setupLogging()) {
    base::Log().Error("Failed to setup logging", {{"error", err}});
    return;
  }
  std::lock_guard lock(workerMu_);
  worker_ = std::jthread([this] { startRotation(); });
}

base::Error LogRotator::Stop() {
  stopChan_.Close();
  {
    std::lock_guard lock(workerMu_);
    if (worker_.joinable()) worker_.join();
  }
  std::lock_guard lock(mu_);
  stopped_ = true;
  // Detach the file from every logger before closing it, so no line can reach a closed (or
  // reused) descriptor.
  fileWriter_->Swap(nullptr);
  if (!currentLogFile_) return base::Error();
  base::Error err = currentLogFile_->Close();
  currentLogFile_.reset();
  return err;
}

base::Error LogRotator::setupLogging() {
  std::lock_guard lock(mu_);
  const std::string path = currentPath();
  if (base::Error err = makeLogDir(logDir_)) {
    base::Log().Error("Failed to create log directory", {{"error", err}});
    fallbackToConsoleOnly();
    return err;
  }
  auto file = openCurrentLog(path);
  if (!file.ok()) {
    base::Log().Error("Failed to open log file", {{"error", file.error()}});
    fallbackToConsoleOnly();
    return file.error();
  }
  currentLogFile_ = *file;
  fileWriter_->Swap(currentLogFile_);
  installFileLogging();
  return base::Error();
}

void LogRotator::startRotation() {
  auto rotate = [this] {
    base::Error err = performRotation();
    if (err) base::Log().Error("Failed to perform log rotation", {{"error", err}});
    if (afterRotation_) afterRotation_(err);
  };
  rotate();
  // Made after the first rotation, so a test clock shows a pending timer only once it is done.
  base::Ticker ticker(clock_, kRotationInterval);
  for (bool stopping = false; !stopping;) {
    base::Select()
        .Recv<base::Unit>(stopChan_, [&](std::optional<base::Unit>) { stopping = true; })
        .Recv<base::TimePoint>(ticker.C(), [&](std::optional<base::TimePoint>) { rotate(); })
        .Wait();
  }
}

base::Error LogRotator::performRotation() {
  std::lock_guard lock(mu_);
  const std::string path = currentPath();
  base::Log().Info("Rotating logs...");
  // Lines keep reaching the file being archived until the new one takes over, so none written
  // during the rotation is lost; a file that cannot be archived stays the current one.
  if (base::Error err = rotateCurrentLog(path)) return err;
  // The folder may have been removed since the last rotation; file logging goes on in a new one.
  base::Error err = makeLogDir(logDir_);
  if (err) {
    base::Log().Error("Failed to create log directory", {{"error", err}});
  } else if (auto file = openCurrentLog(path); !file.ok()) {
    err = file.error();
    base::Log().Error("Failed to open new log file after rotation", {{"error", err}});
  } else {
    std::shared_ptr<logFile> archived = std::exchange(currentLogFile_, *file);
    fileWriter_->Swap(currentLogFile_);
    closeLogFile(archived);
    if (consoleOnly_) installFileLogging();  // a failed rotation before this one is now healed
    writeHeader(path);
    return base::Error();
  }
  fileWriter_->Swap(nullptr);
  closeLogFile(std::exchange(currentLogFile_, nullptr));
  fallbackToConsoleOnly();
  return err;
}

// Closes a file no writer reaches any more (or none).
void LogRotator::closeLogFile(const std::shared_ptr<logFile>& file) {
  if (!file) return;
  if (base::Error err = file->Close()) {
    base::Log().Error("Failed to close current log file", {{"error", err}});
  }
}

base::Error LogRotator::rotateCurrentLog(const std::string& currentPath) {
  struct stat st{};
  if (::stat(currentPath.c_str(), &st) != 0 && errno == ENOENT) {
    // Someone removed the file: there is nothing to archive, and a fresh one is opened next.
    base::Log().Warn("Current log file missing, starting a new one", {{"path", currentPath}});
    return base::Error();
  }
  const std::string archiveDir = base::JoinPath(logDir_, "Archive");
  if (base::Error err = makeLogDir(archiveDir)) {
    base::Log().Error("Failed to create archive directory", {{"error", err}});
    return err;
  }
  const std::string archive = archivePath(archiveDir);
  // Whole on disk before it has its final name, and the name on disk after.
  if (base::Error err = syncFile(currentPath)) {
    base::Log().Warn("Failed to sync log file before archiving", {{"error", err}});
  }
  if (::rename(currentPath.c_str(), archive.c_str()) != 0) {
    base::Error err = base::Error::FromErrno(errno, "rename " + currentPath + " " + archive);
    base::Log().Error("Failed to rotate log file", {{"error", err}});
    return err;
  }
  if (base::Error err = base::SyncFolder(archiveDir)) {
    base::Log().Warn("Failed to sync archive directory", {{"error", err}});
  }
  base::Log().Info("Log file rotated", {{"archived_to", archive}});
  return base::Error();
}

// "AppLog_<UTC stamp>.txt" for the current second, or for the first second after every name given
// before (by this run or an earlier one, whose archive may be gone already), and free: a name is
// never given to two logs. The second taken is recorded before the name is used.
std::string LogRotator::archivePath(const std::string& archiveDir) {
  using std::chrono::seconds;
  const std::string record = base::JoinPath(logDir_, kLastArchiveName);
  int64_t second = std::chrono::floor<seconds>(clock_.WallNow().time_since_epoch()).count();
  for (std::optional<int64_t> used : {lastArchiveSecond_, readLastArchiveSecond(record)}) {
    if (used && *used >= second) second = *used + 1;
  }
  std::string path;
  for (int ahead = 0; ahead <= kMaxArchiveSecondsAhead; ++ahead, ++second) {
    path = base::JoinPath(archiveDir,
                          "AppLog_" + base::ArchiveStamp(base::WallTime{} + seconds(second)) + ".txt");
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) break;
  }
  lastArchiveSecond_ = second;
  if (base::Error err = base::WriteFileAtomic(record, std::to_string(second) + "\n",
                                              {.mode = kLogFileMode})) {
    base::Log().Warn("Failed to record the archive name", {{"error", err}});
  }
  return path;
}

base::Result<std::shared_ptr<LogRotator::logFile>> LogRotator::openCurrentLog(
    const std::string& currentPath) {
  const int fd =
      ::open(currentPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return base::Error::FromErrno(errno, "open " + currentPath);
  // A file left by an earlier run may carry a wider mode; archives keep this one.
  if (::fchmod(fd, kLogFileMode) != 0) {
    base::Error err = base::Error::FromErrno(errno, "chmod " + currentPath);
    ::close(fd);
    return err;
  }
  return std::make_shared<logFile>(fd);
}

void LogRotator::installFileLogging() {
  base::SetLog(base::Log().WithOutputs(
      {{base::LogFormat::kConsole, console_}, {base::LogFormat::kJson, fileWriter_}}));
  consoleOnly_ = false;
}

void LogRotator::fallbackToConsoleOnly() {
  base::SetLog(base::Log().WithOutputs({{base::LogFormat::kConsole, console_}}));
  base::SetGlobalLevel(base::Level::kInfo);
  consoleOnly_ = true;
}

void LogRotator::writeHeader(const std::string& currentPath) {
  const SystemInfo info = GetSystemInfo();
  const base::Logger log = base::Log();
  log.Info("Log rotation complete", {{"path", currentPath}});
  log.Info("Running application with version", {{"version", version_}});
  log.Info("OS description",
           {{"os_description", info.OSDescription}, {"architecture", info.Architecture}});
  log.Info("Machine", {{"machine", info.Machine}, {"user", info.User}, {"domain", info.Domain}});
  log.Info("Storage", {{"storage_available", info.StorageAvailable},
                       {"total_storage", info.TotalStorage}});
  log.Info("Screen resolution", {{"screen_resolution", info.ScreenResolution}});
  log.Info("System uptime", {{"system_uptime", info.SystemUptime}});
  log.Info("Processor count", {{"processor_count", info.ProcessorCount}});
  log.Info("Process memory usage", {{"process_memory_usage", info.ProcessMemoryUsage}});
}

}  // namespace ovel::logs
