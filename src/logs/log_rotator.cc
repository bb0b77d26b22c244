#include "logs/log_rotator.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <optional>
#include <vector>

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

// Opens (creating when missing) a log file for appending, owner only.
base::Result<int> openLogFd(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return base::Error::FromErrno(errno, "open " + path);
  // A file left by an earlier run may carry a wider mode; archives keep this one.
  if (::fchmod(fd, kLogFileMode) != 0) {
    base::Error err = base::Error::FromErrno(errno, "chmod " + path);
    ::close(fd);
    return err;
  }
  return fd;
}

// Archive names are stamped to the second; bounds the search for a free one, and how far ahead of
// the clock a recorded name may lie.
constexpr int kMaxArchiveSecondsAhead = 3600;
// The second of the newest archive name given, kept beside the logs so that a restart within that
// second never gives the same name to another log, even once the first one was uploaded.
constexpr const char* kLastArchiveName = ".last_archive";
// A number and a line feed.
constexpr size_t kMaxLastArchiveBytes = 32;
// What an archive is called until it is complete: the uploader takes only names ending in ".txt".
constexpr std::string_view kUnfinishedEnd = ".tmp";
// How often a log file checks that it still has a name.
constexpr base::Duration kLinkCheckPeriod = std::chrono::seconds(1);

struct fdGuard {
  int fd;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// The number in the record, read as a small regular file only: a link, a FIFO or a device put in
// its place neither blocks the rotation nor floods its memory. Nothing when the record is missing;
// otherwise an error says why it cannot be used.
base::Result<std::optional<int64_t>> readLastArchiveSecond(const std::string& path) {
  fdGuard fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (fd.fd < 0) {
    if (errno == ENOENT) return std::optional<int64_t>();
    return base::Error::FromErrno(errno, "open " + path);
  }
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) return base::Error::FromErrno(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) return base::Error::New(path + " is not a regular file");
  char buf[kMaxLastArchiveBytes + 1];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd.fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::FromErrno(errno, "read " + path);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxLastArchiveBytes) return base::Error::New(path + " is too large");
  const std::string_view text = base::TrimSpace(std::string_view(buf, got));
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return base::Error::New(path + " holds no number of seconds");
  }
  return std::optional<int64_t>(value);
}

// Flushes a file's content to disk before it is published under another name.
base::Error syncFile(const std::string& path) {
  fdGuard fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (fd.fd < 0) return base::Error::FromErrno(errno, "open " + path);
  if (::fsync(fd.fd) != 0) return base::Error::FromErrno(errno, "sync " + path);
  return base::Error();
}

// Whether two paths name the same file.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return out;
  while (const dirent* e = ::readdir(d.get())) out.emplace_back(e->d_name);
  return out;
}
}  // namespace

// The open current log file: one whole line per write, one write at a time. Once closed, writes
// fail instead of reaching a descriptor number the process may have reused. It checks at most once
// a second that it still has a name, and when it (or its folder) was removed makes both again, so
// lines do not vanish into a file nobody can read. A line that a full disk cut short is taken back
// (or, when it cannot be, the next line starts on a line of its own).
class LogRotator::logFile final : public base::LogWriter {
 public:
  logFile(int fd, std::string path, base::Clock& clock, std::shared_ptr<base::Signal> recreated)
      : path_(std::move(path)), clock_(clock), recreated_(std::move(recreated)), fd_(fd) {}
  ~logFile() override { (void)Close(); }

  base::Error Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return base::Error::New("log file is closed");
    recreateIfRemoved();
    std::string joined;
    if (torn_) {
      joined.reserve(line.size() + 1);
      joined += '\n';
      joined += line;
    }
    const std::string_view out = torn_ ? std::string_view(joined) : line;
    size_t written = 0;
    base::Error err = writeAll(out, &written);
    if (!err) {
      torn_ = false;
      return err;
    }
    if (torn_ && written > 0) {
      // The line feed that ends the torn line got in; what follows it is taken back.
      torn_ = false;
      takeBack(written - 1);
    } else {
      takeBack(written);
    }
    return err;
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
  base::Error writeAll(std::string_view bytes, size_t* written) {
    while (*written < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + *written, bytes.size() - *written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Error::FromErrno(errno, "write log file");
      }
      *written += static_cast<size_t>(n);
    }
    return base::Error();
  }

  // Removes the last n bytes written, the part of a line that did not get in whole. When that
  // fails, the next line begins with a line feed, so it at least starts a line of its own.
  void takeBack(size_t n) {
    if (n == 0) return;
    struct stat st{};
    if (::fstat(fd_, &st) == 0 && st.st_size >= static_cast<off_t>(n) &&
        ::ftruncate(fd_, st.st_size - static_cast<off_t>(n)) == 0) {
      return;
    }
    torn_ = true;
  }

  void recreateIfRemoved() {
    const base::TimePoint now = clock_.Now();
    if (nextLinkCheck_ && now < *nextLinkCheck_) return;
    nextLinkCheck_ = now + kLinkCheckPeriod;
    struct stat st{};
    if (::fstat(fd_, &st) != 0 || st.st_nlink > 0) return;
    // Tried again at the next check when the folder cannot be made or the file opened.
    if (makeLogDir(base::FolderOf(path_))) return;
    base::Result<int> fresh = openLogFd(path_);
    if (!fresh.ok()) return;
    ::close(std::exchange(fd_, *fresh));
    torn_ = false;
    recreated_->Notify();
  }

  const std::string path_;
  base::Clock& clock_;
  const std::shared_ptr<base::Signal> recreated_;
  std::mutex mu_;
  int fd_;     // guarded by mu_
  bool torn_ = false;  // guarded by mu_: the file ends in a line that was cut short
  std::optional<base::TimePoint> nextLinkCheck_;  // guarded by mu_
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
      interval_(options.interval > base::Duration::zero() ? options.interval : kRotationInterval),
      afterMoveAside_(std::move(options.afterMoveAside)),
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
  {
    std::lock_guard lock(mu_);
    finishEarlierRun();
  }
  rotate();
  // Made after the first rotation, so a test clock shows a pending timer only once it is done.
  base::Ticker ticker(clock_, interval_);
  for (bool stopping = false; !stopping;) {
    base::Select()
        .Recv<base::Unit>(stopChan_, [&](std::optional<base::Unit>) { stopping = true; })
        .Recv<base::TimePoint>(ticker.C(), [&](std::optional<base::TimePoint>) { rotate(); })
        .Recv<base::Unit>(recreated_->C(), [&](std::optional<base::Unit>) {
          base::Log().Warn("Log file or folder was removed; created them again",
                           {{"path", currentPath()}});
        })
        .Wait();
  }
}

base::Error LogRotator::performRotation() {
  std::lock_guard lock(mu_);
  const std::string path = currentPath();
  base::Log().Info("Rotating logs...");
  // The file is moved aside under a name the uploader never takes; lines keep reaching it until
  // the new file takes over, so none written during the rotation is lost. Only then, synced, does
  // it take its final name. A file that cannot be moved stays the current one.
  base::Result<std::optional<movedArchive>> moved = rotateCurrentLog(path);
  if (!moved.ok()) return moved.error();
  if (*moved && afterMoveAside_) afterMoveAside_();
  // The folder may have been removed since the last rotation; file logging goes on in a new one.
  std::shared_ptr<logFile> fresh;
  base::Error err = makeLogDir(logDir_);
  if (err) {
    base::Log().Error("Failed to create log directory", {{"error", err}});
  } else if (auto file = openCurrentLog(path); !file.ok()) {
    err = file.error();
    base::Log().Error("Failed to open new log file after rotation", {{"error", err}});
  } else {
    fresh = *file;
  }
  std::shared_ptr<logFile> archived = std::exchange(currentLogFile_, fresh);
  fileWriter_->Swap(currentLogFile_);
  // No line reaches the archived file any more: it is synced, then published.
  closeLogFile(archived);
  if (*moved) publishArchive(**moved);
  if (err) {
    fallbackToConsoleOnly();
    return err;
  }
  if (consoleOnly_) installFileLogging();  // a failed rotation before this one is now healed
  writeHeader(path);
  return base::Error();
}

// Closes a file no writer reaches any more (or none).
void LogRotator::closeLogFile(const std::shared_ptr<logFile>& file) {
  if (!file) return;
  if (base::Error err = file->Close()) {
    base::Log().Error("Failed to close current log file", {{"error", err}});
  }
}

base::Result<std::optional<LogRotator::movedArchive>> LogRotator::rotateCurrentLog(
    const std::string& currentPath) {
  struct stat st{};
  if (::stat(currentPath.c_str(), &st) != 0 && errno == ENOENT) {
    // Someone removed the file: there is nothing to archive, and a fresh one is opened next.
    base::Log().Warn("Current log file missing, starting a new one", {{"path", currentPath}});
    return std::optional<movedArchive>();
  }
  const std::string archiveDir = base::JoinPath(logDir_, "Archive");
  if (base::Error err = makeLogDir(archiveDir)) {
    base::Log().Error("Failed to create archive directory", {{"error", err}});
    return err;
  }
  movedArchive archive;
  archive.final = archivePath(archiveDir);
  archive.temporary = archive.final + std::string(kUnfinishedEnd);
  if (::rename(currentPath.c_str(), archive.temporary.c_str()) != 0) {
    base::Error err =
        base::Error::FromErrno(errno, "rename " + currentPath + " " + archive.temporary);
    base::Log().Error("Failed to rotate log file", {{"error", err}});
    return err;
  }
  base::Log().Info("Log file rotated", {{"archived_to", archive.final}});
  return std::optional<movedArchive>(std::move(archive));
}

void LogRotator::publishArchive(const movedArchive& archive) {
  // The name was never given before, so nothing is there unless someone put it there: then the
  // archive keeps its unfinished name, and the next start tries again.
  if (base::Error err = base::MoveNoReplace(archive.temporary, archive.final)) {
    base::Log().Error("Failed to publish log archive", {{"error", err}});
    return;
  }
  // The name on disk before the uploader can take it and the service can have it.
  if (base::Error err = base::SyncFolder(base::FolderOf(archive.final))) {
    base::Log().Warn("Failed to sync archive directory", {{"error", err}});
  }
}

void LogRotator::finishEarlierRun() {
  base::Result<int> removed = base::RemoveTempLeftovers(logDir_, kLastArchiveName);
  if (!removed.ok()) {
    base::Log().Warn("Failed to remove unfinished archive name records",
                     {{"error", removed.error()}});
  }
  // Archives a crash left under their unfinished name hold lines nobody has sent: they are synced
  // and published now.
  const std::string archiveDir = base::JoinPath(logDir_, "Archive");
  for (const std::string& name : namesIn(archiveDir)) {
    if (name.size() <= kUnfinishedEnd.size() || !name.ends_with(kUnfinishedEnd) ||
        !name.starts_with("AppLog_")) {
      continue;
    }
    const movedArchive archive{base::JoinPath(archiveDir, name),
                               base::JoinPath(archiveDir, name.substr(0, name.size() -
                                                                          kUnfinishedEnd.size()))};
    if (sameFile(archive.temporary, archive.final)) {
      // A crash within a link-and-unlink move: the final name is already there.
      ::unlink(archive.temporary.c_str());
      continue;
    }
    if (base::Error err = syncFile(archive.temporary)) {
      base::Log().Warn("Failed to sync unfinished log archive", {{"error", err}});
      continue;
    }
    publishArchive(archive);
    base::Log().Info("Published log archive of an earlier run", {{"archived_to", archive.final}});
  }
}

// "AppLog_<UTC stamp>.txt" for the current second, or for the first second after every name given
// before (by this run or an earlier one, whose archive may be gone already), and free: a name is
// never given to two logs. The second taken is recorded before the name is used.
std::string LogRotator::archivePath(const std::string& archiveDir) {
  using std::chrono::seconds;
  const std::string record = base::JoinPath(logDir_, kLastArchiveName);
  const int64_t now = std::chrono::floor<seconds>(clock_.WallNow().time_since_epoch()).count();
  int64_t second = now;
  for (std::optional<int64_t> used : {lastArchiveSecond_, recordedArchiveSecond(record, now)}) {
    if (used && *used >= second) second = *used + 1;
  }
  std::string path;
  for (int ahead = 0; ahead <= kMaxArchiveSecondsAhead; ++ahead, ++second) {
    path = base::JoinPath(archiveDir,
                          "AppLog_" + base::ArchiveStamp(base::WallTime{} + seconds(second)) + ".txt");
    struct stat st{}, unfinished{};
    if (::lstat(path.c_str(), &st) != 0 &&
        ::lstat((path + std::string(kUnfinishedEnd)).c_str(), &unfinished) != 0) {
      break;
    }
  }
  lastArchiveSecond_ = second;
  if (base::Error err = base::WriteFileAtomic(record, std::to_string(second) + "\n",
                                              {.mode = kLogFileMode})) {
    base::Log().Warn("Failed to record the archive name", {{"error", err}});
  }
  return path;
}

std::optional<int64_t> LogRotator::recordedArchiveSecond(const std::string& record, int64_t now) {
  base::Result<std::optional<int64_t>> read = readLastArchiveSecond(record);
  if (!read.ok()) {
    base::Log().Warn("Ignored the archive name record", {{"error", read.error()}});
    return std::nullopt;
  }
  // A record far ahead of the clock is no name this agent gave; following it would name archives
  // years ahead (or past the end of time).
  if (*read && **read > now + kMaxArchiveSecondsAhead) {
    base::Log().Warn("Ignored the archive name record",
                     {{"error", record + " names a time more than an hour ahead of the clock"},
                      {"recorded", **read}});
    return std::nullopt;
  }
  return *read;
}

base::Result<std::shared_ptr<LogRotator::logFile>> LogRotator::openCurrentLog(
    const std::string& currentPath) {
  base::Result<int> fd = openLogFd(currentPath);
  if (!fd.ok()) return fd.error();
  return std::make_shared<logFile>(*fd, currentPath, clock_, recreated_);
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
