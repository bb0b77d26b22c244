#include "sync/uploader.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <system_error>

#include "base/chan.h"
#include "base/files.h"
#include "base/strings.h"
#include "ovel/build_config.h"

namespace ovel::sync {

namespace {

// How much of each end of a file the duplicate test compares before it needs a digest.
constexpr size_t kDuplicateProbeBytes = 4096;

// Compiled once; each pattern is anchored at the end of the name, so names still being written
// (".tmp", "AppLog_Current.txt") and the "Raw_" screenshots never match.
const RE2& logFileRegex() {
  static const RE2 re(R"(AppLog_(\d{8}T\d{6}Z)\.txt$)");
  return re;
}
const RE2& screenshotFileRegex() {
  static const RE2 re(R"(RedactedScreenshot_(\d{8}T\d{6}\d{3}Z)\.(jpg|jpeg|png)$)");
  return re;
}
const RE2& screenshotMetadataFileRegex() {
  static const RE2 re(R"(^ScreenshotMetadata_(\d{8}T\d{6}\d{3}Z)-(\d{8}T\d{6}\d{3}Z)\.csv$)");
  return re;
}
const RE2& actionLogFileRegex() {
  static const RE2 re(R"(UserActions_(\d{8}T\d{6}\d{3}Z)-(\d{8}T\d{6}\d{3}Z)\.csv$)");
  return re;
}

const RE2* patternFor(std::string_view kind) {
  if (kind == "AppLog") return &logFileRegex();
  if (kind == "Screenshot") return &screenshotFileRegex();
  if (kind == "ScreenshotMetadata") return &screenshotMetadataFileRegex();
  if (kind == "UserAction") return &actionLogFileRegex();
  return nullptr;
}

int digits(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// "20240305T091502042Z" (digit shape already checked by the pattern) as a UTC time; empty for an
// impossible date or time.
std::optional<base::WallTime> parseNameTime(std::string_view t) {
  if (t.size() != 19) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{digits(t, 0, 4)}, month{static_cast<unsigned>(digits(t, 4, 2))},
                     day{static_cast<unsigned>(digits(t, 6, 2))}};
  int hh = digits(t, 9, 2), mm = digits(t, 11, 2), ss = digits(t, 13, 2), ms = digits(t, 15, 3);
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  auto tp = sys_days(ymd) + hours(hh) + minutes(mm) + seconds(ss) + milliseconds(ms);
  return time_point_cast<base::WallTime::duration>(tp);
}

}  // namespace

FileStats NewFileStats(std::string_view content) {
  FileStats stats;
  stats.Size = static_cast<int64_t>(content.size());
  stats.Hash = Sha256Hex(content);
  return stats;
}

base::Result<base::WallTime> extractTimestamp(std::string_view path) {
  const std::string name = base::BaseName(path);
  for (const RE2* re :
       {&screenshotFileRegex(), &screenshotMetadataFileRegex(), &actionLogFileRegex()}) {
    std::string first;
    if (!RE2::PartialMatch(name, *re, &first)) continue;
    if (first.size() <= 15) break;
    // "20240305T091502" "042Z": the milliseconds follow the seconds without a separator.
    if (auto t = parseNameTime(first)) return *t;
  }
  return base::Error::New("failed to extract timestamp from file: " + std::string(path));
}

base::Result<std::vector<std::string>> getMatchingFiles(const std::string& folder,
                                                        std::string_view kind) {
  const RE2* re = patternFor(kind);
  if (!re) return base::Error::New("unknown file kind: " + std::string(kind));
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return base::Error::FromErrno(ec.value(), "open " + folder);
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code dir_ec;
    if (it->is_directory(dir_ec)) continue;
    std::string name = it->path().filename().string();
    if (RE2::PartialMatch(name, *re)) names.push_back(std::move(name));
  }
  if (ec) return base::Error::FromErrno(ec.value(), "readdir " + folder);
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& n : names) paths.push_back(base::JoinPath(folder, n));
  return paths;
}

cloudSync::cloudSync(base::Logger logger, std::shared_ptr<DomainProvider> domains,
                     std::shared_ptr<AppsManager> apps, std::shared_ptr<Client> client,
                     std::string base_dir, base::Duration upload_interval,
                     CloudSyncOptions options)
    : logger_(std::move(logger)),
      domainProvider_(std::move(domains)),
      appsManager_(std::move(apps)),
      httpClient_(std::move(client)),
      baseDir_(std::move(base_dir)),
      logFolder_(base::JoinPath(baseDir_, "Logs")),
      screenshotFolder_(base::JoinPath(baseDir_, "Screenshots")),
      screenshotMetadataFolder_(base::JoinPath(baseDir_, "ScreenshotMetadata")),
      userActionsFolder_(base::JoinPath(baseDir_, "UserActions")),
      // A ticker needs a positive period; the settings never give less, but a stray 0 must not
      // turn into a busy loop.
      uploadInterval_(upload_interval > base::Duration::zero() ? upload_interval
                                                               : std::chrono::seconds(60)),
      options_(std::move(options)),
      defaultDomain_(options_.DefaultDomain.empty() ? std::string(build::kDefaultDomain)
                                                    : options_.DefaultDomain) {}

cloudSync::~cloudSync() { Stop(); }

base::Error cloudSync::Start(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (isRunning_) return base::Error::New("uploader is already running");
  isRunning_ = true;
  auto l = std::make_unique<loop>();
  l->ticker = std::make_unique<base::Ticker>(*options_.Clock, uploadInterval_);
  std::tie(l->ctx, l->cancel) = base::Context::WithCancel(ctx);
  logger_.Info("Cloud uploader started", {{"interval", uploadInterval_}});
  loop* raw = l.get();
  l->thread = std::jthread([this, raw] { uploadLoop(raw); });
  loop_ = std::move(l);
  return {};
}

base::Error cloudSync::Stop() {
  std::lock_guard serial(stopMu_);
  std::unique_ptr<loop> l;
  {
    std::unique_lock lock(mu_);
    if (!isRunning_) return {};
    isRunning_ = false;
    l = std::move(loop_);
  }
  l->ticker->Stop();
  l->cancel();
  // The cancellation abandons a request in flight and ends the pass before its next file.
  l->thread.join();
  logger_.Info("Cloud uploader stopped");
  return {};
}

void cloudSync::uploadLoop(loop* l) {
  performUpload(l->ctx);
  for (;;) {
    bool stopping = false;
    base::Select()
        .Done(l->ctx, [&] { stopping = true; })
        .Recv(l->ticker->C(), [&](std::optional<base::TimePoint> tick) {
          if (!tick) stopping = true;
        })
        .Wait();
    if (stopping) break;
    performUpload(l->ctx);
  }
}

void cloudSync::performUpload(const base::Context& ctx) {
  {
    std::unique_lock lock(mu_);
    if (uploadInProgress_) {
      lock.unlock();
      logger_.Info("Upload already in progress, skipping");
      return;
    }
    uploadInProgress_ = true;
  }
  struct clearFlag {
    cloudSync* self;
    ~clearFlag() {
      std::unique_lock lock(self->mu_);
      self->uploadInProgress_ = false;
    }
  } clear{this};

  logger_.Info("Starting file upload process");
  // Only a pass deletes, so a private name met now was left by an interrupted one. Put back first,
  // signed in or not, reachable or not: the first pass runs at start.
  for (const std::string& folder : {base::JoinPath(logFolder_, "Archive"), screenshotFolder_,
                                    screenshotMetadataFolder_, userActionsFolder_}) {
    recoverSetAside(folder);
  }
  std::string domain = domainProvider_ ? domainProvider_->GetDomain() : std::string();
  if (domain.empty()) domain = defaultDomain_;
  logger_.Info("Using domain", {{"domain", domain}});

  base::Result<bool> healthy = httpClient_->HealthCheck(ctx, domain);
  if (!healthy || !*healthy) {
    logger_.Error("Connection health check failed, stopping upload process");
    return;
  }
  logger_.Info("Connection healthy");

  getTeamApplicationsContent(ctx, domain);
  uploadDirectory(ctx, domain, base::JoinPath(logFolder_, "Archive"), "AppLog");
  uploadFilesReverseChronologically(ctx, domain);
}

void cloudSync::getTeamApplicationsContent(const base::Context& ctx, const std::string& domain) {
  logger_.Info("Retrieving team apps content");
  base::Result<std::vector<TeamApplication>> apps = httpClient_->GetTeamApplications(ctx, domain);
  base::Error err;
  if (apps) {
    logger_.Info("Retrieved team apps content successfully");
    err = appsManager_ ? appsManager_->Refresh(*apps) : base::Error();
    if (err) logger_.Error("Failed to refresh apps manager", {{"error", err}});
  } else {
    err = apps.error();
  }
  if (err) logger_.Warn("Failed to get team apps content", {{"error", err}});
}

void cloudSync::uploadDirectory(const base::Context& ctx, const std::string& domain,
                                const std::string& folder, std::string_view label) {
  base::Result<std::vector<std::string>> files = getMatchingFiles(folder, label);
  if (!files) {
    logger_.Error("Failed to list local files", {{"error", files.error()}, {"path", folder}});
    return;
  }
  leaveOutSkipped(folder, *files);
  logger_.Info("Uploading files to proxy", {{"count", files->size()}, {"type", label}});
  failedLast(*files, failedLogs_, [](const std::string& p) -> const std::string& { return p; });
  int uploaded = 0, failed = 0;
  for (const std::string& path : *files) {
    if (ctx.Done()) {
      logger_.Info("Upload canceled", {{"uploaded", uploaded}});
      return;
    }
    // Logs are never taken for duplicates of one another.
    outcome result = uploadFile(ctx, domain, path, handledFile{});
    if (result.kind == outcome::kSkipped) continue;
    if (result.kind == outcome::kSent) {
      failedLogs_.erase(path);
      ++uploaded;
      continue;
    }
    failedLogs_.insert(path);
    if (++failed >= options_.FailureThreshold) {
      logger_.Error("Failure threshold reached. Exiting upload process",
                    {{"uploaded", uploaded}, {"failed", failed}});
      return;
    }
  }
  logger_.Info("Finished uploading files", {{"uploaded", uploaded}, {"type", label}});
}

void cloudSync::uploadFilesReverseChronologically(const base::Context& ctx,
                                                  const std::string& domain) {
  std::vector<fileInfo> screenshots = getFilesWithObjectName(screenshotFolder_, "Screenshot");
  std::vector<fileInfo> metadata =
      getFilesWithObjectName(screenshotMetadataFolder_, "ScreenshotMetadata");
  std::vector<fileInfo> actions = getFilesWithObjectName(userActionsFolder_, "UserAction");
  logger_.Info("Found files to upload", {{"screenshots", screenshots.size()},
                                         {"metadata", metadata.size()},
                                         {"user_actions", actions.size()}});

  std::vector<fileInfo> all = std::move(screenshots);
  all.insert(all.end(), metadata.begin(), metadata.end());
  all.insert(all.end(), actions.begin(), actions.end());
  std::stable_sort(all.begin(), all.end(), [](const fileInfo& a, const fileInfo& b) {
    return a.timestamp > b.timestamp;
  });
  failedLast(all, failedOutput_, [](const fileInfo& f) -> const std::string& { return f.path; });
  if (all.size() > options_.MaxFilesPerIteration) all.resize(options_.MaxFilesPerIteration);

  handledFile previous;
  int uploaded = 0, failed = 0;
  for (const fileInfo& f : all) {
    if (ctx.Done()) {
      logger_.Info("Upload canceled", {{"uploaded", uploaded}});
      return;
    }
    outcome result = uploadFile(ctx, domain, f.path, previous);
    if (result.kind == outcome::kSkipped) continue;
    if (result.kind == outcome::kSent) {
      failedOutput_.erase(f.path);
      ++uploaded;
      previous = std::move(result.file);
      continue;
    }
    failedOutput_.insert(f.path);
    if (++failed >= options_.FailureThreshold) {
      logger_.Error("Failure threshold reached. Exiting upload process",
                    {{"uploaded", uploaded}, {"failed", failed}});
      return;
    }
  }
  logger_.Info("Finished uploading files", {{"uploaded", uploaded}});
}

std::vector<cloudSync::fileInfo> cloudSync::getFilesWithObjectName(const std::string& folder,
                                                                   std::string_view label) {
  base::Result<std::vector<std::string>> paths = getMatchingFiles(folder, label);
  if (!paths) {
    logger_.Error("Failed to list local files", {{"error", paths.error()}, {"path", folder}});
    return {};
  }
  leaveOutSkipped(folder, *paths);
  std::vector<fileInfo> files;
  for (std::string& path : *paths) {
    base::Result<base::WallTime> t = extractTimestamp(path);
    if (!t) {
      logger_.Error("Failed to extract timestamp", {{"error", t.error()}, {"file", path}});
      continue;
    }
    files.push_back(fileInfo{std::move(path), std::string(label), *t});
  }
  return files;
}

void cloudSync::leaveOutSkipped(const std::string& folder, std::vector<std::string>& paths) {
  std::set<std::string> skipped;
  std::erase_if(paths, [&](const std::string& path) {
    OutputFile entry = ClassifyOutputFile(path);
    switch (entry.Outcome) {
      case OutputFile::Kind::kRead:
      case OutputFile::Kind::kFailed: return false;  // gone already: the read says so
      case OutputFile::Kind::kNotRegular:
      case OutputFile::Kind::kLinked:
      case OutputFile::Kind::kTooLarge: break;
    }
    warnSkipped(path, entry);
    skipped.insert(path);
    return true;
  });
  const std::string prefix = folder + "/";
  std::erase_if(warnedSkips_, [&](const auto& warned) {
    return warned.first.rfind(prefix, 0) == 0 && !skipped.count(warned.first);
  });
}

void cloudSync::warnSkipped(const std::string& path, const OutputFile& file) {
  auto [it, added] = warnedSkips_.emplace(path, file.Outcome);
  if (!added && it->second == file.Outcome) return;
  it->second = file.Outcome;
  switch (file.Outcome) {
    case OutputFile::Kind::kNotRegular:
      logger_.Warn("Skipped file that is not a regular file", {{"file", path}});
      break;
    case OutputFile::Kind::kLinked:
      // Its other name may lie outside the output folders.
      logger_.Warn("Skipped file with more than one link",
                   {{"file", path}, {"links", static_cast<int64_t>(file.Links)}});
      break;
    case OutputFile::Kind::kTooLarge:
      logger_.Warn("Skipped file larger than the upload limit",
                   {{"file", path}, {"size", file.Size}, {"limit", kMaxUploadFileBytes}});
      break;
    case OutputFile::Kind::kRead:
    case OutputFile::Kind::kFailed: break;
  }
}

void cloudSync::recoverSetAside(const std::string& folder) {
  base::Result<int> recovered = RecoverPrivateNames(folder);
  if (!recovered) {
    logger_.Warn("Failed to recover files set aside for deletion",
                 {{"error", recovered.error()}, {"path", folder}});
  } else if (*recovered > 0) {
    logger_.Info("Recovered files set aside by an interrupted deletion",
                 {{"count", *recovered}, {"path", folder}});
  }
}

template <typename T, typename PathOf>
void cloudSync::failedLast(std::vector<T>& files, std::set<std::string>& failed, PathOf pathOf) {
  std::set<std::string> listed;
  for (const T& f : files) {
    if (failed.count(pathOf(f))) listed.insert(pathOf(f));
  }
  failed.swap(listed);
  if (failed.empty()) return;
  std::stable_partition(files.begin(), files.end(),
                        [&](const T& f) { return failed.count(pathOf(f)) == 0; });
}

cloudSync::outcome cloudSync::uploadFile(const base::Context& ctx, const std::string& domain,
                                         const std::string& path, const handledFile& previous) {
  OutputFile file = ReadOutputFile(path);
  switch (file.Outcome) {
    case OutputFile::Kind::kRead: break;
    case OutputFile::Kind::kNotRegular:
    case OutputFile::Kind::kLinked:
    case OutputFile::Kind::kTooLarge:
      // It became such an entry after the listing.
      warnSkipped(path, file);
      return {outcome::kSkipped, {}};
    case OutputFile::Kind::kFailed: return {outcome::kFailed, {}};
  }
  // Only a file of the previous one's size and ends can repeat it, and only such a file needs its
  // digest before it is sent. Any other file's digest (for the log line and the next comparison)
  // is computed while it is sent: over a fast link hashing takes about a third of the sending time.
  const std::string_view content = file.Content;
  const size_t ends = std::min<size_t>(content.size(), kDuplicateProbeBytes);
  handledFile handled{{}, std::string(content.substr(0, ends)),
                      std::string(content.substr(content.size() - ends))};
  FileStats& stats = handled.stats;
  std::future<FileStats> digest;
  if (static_cast<int64_t>(content.size()) == previous.stats.Size &&
      handled.head == previous.head && handled.tail == previous.tail) {
    stats = NewFileStats(content);
    if (stats.Equals(previous.stats)) {
      logger_.Info("Skipped file",
                   {{"file", path}, {"size_kb", stats.GetSizeKb()}, {"hash", stats.Hash}});
      deleteFile(path, file.Version, file.Content);
      return {outcome::kSent, std::move(handled)};
    }
  } else {
    try {
      digest = std::async(std::launch::async, [content] { return NewFileStats(content); });
    } catch (const std::system_error&) {
      stats = NewFileStats(content);  // no thread to be had: hash here
    }
  }

  base::Clock& clock = *options_.Clock;
  const base::TimePoint began = clock.Now();
  base::Error err = httpClient_->UploadFile(ctx, domain, base::BaseName(path), file.Content);
  if (digest.valid()) stats = digest.get();
  if (err) {
    logger_.Error("Error uploading file", {{"error", err}, {"file", path}});
    return {outcome::kFailed, {}};
  }
  const int64_t upload_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - began).count();
  const double size_kb = stats.GetSizeKb();
  // Under one millisecond there is no meaningful rate; 0 keeps the line valid JSON.
  const double kbps = upload_ms > 0 ? size_kb / (static_cast<double>(upload_ms) / 1000.0) : 0.0;
  logger_.Info("Uploaded file", {{"file", path},
                                 {"size_kb", size_kb},
                                 {"upload_ms", upload_ms},
                                 {"kbps", kbps},
                                 {"hash", stats.Hash}});
  deleteFile(path, file.Version, file.Content);
  return {outcome::kSent, std::move(handled)};
}

void cloudSync::deleteFile(const std::string& path, const FileVersion& sent,
                           std::string_view content) {
  // A file that stays is sent again by a later pass.
  RemovalResult removal = RemoveSentFile(path, sent, content);
  switch (removal.Outcome) {
    case Removal::kRemoved: logger_.Info("File deleted successfully", {{"file", path}}); return;
    case Removal::kReplaced:
      logger_.Warn("File replaced during upload, not deleted", {{"file", path}});
      return;
    case Removal::kChanged:
      logger_.Warn("File changed during upload, not deleted", {{"file", path}});
      return;
    case Removal::kFailed:
      logger_.Error("Error deleting file", {{"error", removal.Error}, {"file", path}});
      return;
  }
}

std::shared_ptr<cloudSync> NewCloudSync(base::Logger logger,
                                        std::shared_ptr<DomainProvider> domains,
                                        std::shared_ptr<AppsManager> apps,
                                        std::shared_ptr<Client> client, std::string base_dir,
                                        base::Duration upload_interval,
                                        CloudSyncOptions options) {
  return std::make_shared<cloudSync>(std::move(logger), std::move(domains), std::move(apps),
                                     std::move(client), std::move(base_dir), upload_interval,
                                     std::move(options));
}

}  // namespace ovel::sync
