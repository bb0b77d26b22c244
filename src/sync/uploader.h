// The periodic uploader: on a worker of its own it runs one pass at start and one per upload
// interval. A pass puts back the files an interrupted deletion set aside, checks the upload proxy,
// refreshes the team's rules, uploads the archived logs, then the newest screenshots and CSV
// segments (at most 250), deleting each file once the service has accepted it, and only while it
// still is the file that was sent. Only regular files with a single name are read: other entries
// are left out before the 250 are chosen, with one warning each per run. A file that failed is
// tried again after the files that have not.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/ticker.h"
#include "sync/domain_provider.h"
#include "sync/output_file.h"
#include "sync/team_application.h"

namespace ovel::sync {

// Where a pass puts the team's rules (the rules manager in the agent).
class AppsManager {
 public:
  virtual ~AppsManager() = default;
  // Installs the server's list. Called from the uploader's worker, one pass at a time.
  virtual base::Error Refresh(const std::vector<TeamApplication>& apps) = 0;
};

// The uploader's way to the cloud service (the upload client in the agent; see ClientViewOf).
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<std::vector<TeamApplication>> GetTeamApplications(
      const base::Context& ctx, std::string_view domain) = 0;
  // True when the upload proxy is reachable and healthy.
  virtual base::Result<bool> HealthCheck(const base::Context& ctx, std::string_view domain) = 0;
  virtual base::Error UploadFile(const base::Context& ctx, std::string_view domain,
                                 std::string_view file_name, std::string_view content) = 0;
};

// Adapts the rules manager (anything with Refresh) to AppsManager; shares ownership of rules.
template <typename Rules>
std::shared_ptr<AppsManager> AppsManagerViewOf(std::shared_ptr<Rules> rules) {
  class view final : public AppsManager {
   public:
    explicit view(std::shared_ptr<Rules> r) : rules_(std::move(r)) {}
    base::Error Refresh(const std::vector<TeamApplication>& apps) override {
      return rules_->Refresh(apps);
    }

   private:
    std::shared_ptr<Rules> rules_;
  };
  if (!rules) return nullptr;
  return std::make_shared<view>(std::move(rules));
}

// A file's content digest (SHA-256, 64 lowercase hex digits) and size. The empty value's Hash
// never equals a digest.
struct FileStats {
  std::string Hash;
  int64_t Size = 0;

  bool Equals(const FileStats& other) const { return !Hash.empty() && Hash == other.Hash; }
  double GetSizeKb() const { return static_cast<double>(Size) / 1024.0; }
};
FileStats NewFileStats(std::string_view content);

// The time written in an output file's name (UTC, millisecond precision): the capture time of a
// screenshot, the earliest row of a CSV segment. Fails for any other name and impossible dates.
base::Result<base::WallTime> extractTimestamp(std::string_view path);

// The folder's regular files whose names the pattern set of `kind` accepts, as full paths in name
// (byte) order. kind is "AppLog", "Screenshot", "ScreenshotMetadata" or "UserAction". Files still
// being written (".tmp", "AppLog_Current.txt") and "Raw_" screenshots never match.
base::Result<std::vector<std::string>> getMatchingFiles(const std::string& folder,
                                                        std::string_view kind);

struct CloudSyncOptions {
  // Drives the ticker and the upload timings; must outlive the uploader.
  base::Clock* Clock = &base::SystemClock();
  // Used when the domain provider knows no domain.
  std::string DefaultDomain;  // empty: the build's default domain
  size_t MaxFilesPerIteration = 250;
  int FailureThreshold = 3;
};

class cloudSync {
 public:
  // Prefer NewCloudSync. Stopped until Start; creates no directories.
  cloudSync(base::Logger logger, std::shared_ptr<DomainProvider> domains,
            std::shared_ptr<AppsManager> apps, std::shared_ptr<Client> client,
            std::string base_dir, base::Duration upload_interval, CloudSyncOptions options = {});
  // Stops and joins the loop worker.
  ~cloudSync();
  cloudSync(const cloudSync&) = delete;
  cloudSync& operator=(const cloudSync&) = delete;

  // Starts the loop worker under a child of ctx: one pass at once, then one per interval.
  // "uploader is already running" when started already. Any thread.
  base::Error Start(const base::Context& ctx);
  // Cancels the loop (a request in flight is abandoned, a pass ends before its next file) and
  // joins its worker, so no pass logs after "Cloud uploader stopped"; always succeeds. Any thread
  // but a pass's own.
  base::Error Stop();

  // One pass on the calling thread, bound to ctx; skipped (with a log line) while another pass
  // runs. What the loop runs at each tick.
  void performUpload(const base::Context& ctx);

 private:
  struct loop {
    base::Context ctx = base::Context::Background();
    base::CancelFunc cancel;
    std::unique_ptr<base::Ticker> ticker;
    std::jthread thread;  // last: joined before the members above go away
  };
  struct fileInfo {
    std::string path;
    std::string objectName;
    base::WallTime timestamp;
  };

  void uploadLoop(loop* l);
  void getTeamApplicationsContent(const base::Context& ctx, const std::string& domain);
  void uploadDirectory(const base::Context& ctx, const std::string& domain,
                       const std::string& folder, std::string_view label);
  void uploadFilesReverseChronologically(const base::Context& ctx, const std::string& domain);
  std::vector<fileInfo> getFilesWithObjectName(const std::string& folder, std::string_view label);
  // Leaves out of paths (all in folder) the entries a read would refuse, warning about each once.
  void leaveOutSkipped(const std::string& folder, std::vector<std::string>& paths);
  // Warns about a refused entry, unless it was already reported as such in this run.
  void warnSkipped(const std::string& path, const OutputFile& file);
  // Puts back the files an interrupted deletion left under a private name.
  void recoverSetAside(const std::string& folder);

  // The file a duplicate is compared with: its statistics and the ends of its content, which
  // rule out almost every other file without a digest.
  struct handledFile {
    FileStats stats;
    std::string head, tail;
  };
  struct outcome {
    enum { kSent, kFailed, kSkipped } kind = kFailed;
    handledFile file;  // for kSent: after an upload or a skipped duplicate
  };
  // kSkipped: not a plain file with one name, or too large; left where it is with a warning.
  outcome uploadFile(const base::Context& ctx, const std::string& domain, const std::string& path,
                     const handledFile& previous);
  // Deletes path only when it still is the file as it was read; otherwise keeps it for a later
  // pass, since what it holds now has not reached the service.
  void deleteFile(const std::string& path, const FileVersion& sent, std::string_view content);
  // Moves the paths in failed behind the others (each group keeps its order) and forgets failed
  // paths that are no longer listed.
  template <typename T, typename PathOf>
  static void failedLast(std::vector<T>& files, std::set<std::string>& failed, PathOf pathOf);

  const base::Logger logger_;
  const std::shared_ptr<DomainProvider> domainProvider_;
  const std::shared_ptr<AppsManager> appsManager_;
  const std::shared_ptr<Client> httpClient_;
  const std::string baseDir_;
  const std::string logFolder_;
  const std::string screenshotFolder_;
  const std::string screenshotMetadataFolder_;
  const std::string userActionsFolder_;
  const base::Duration uploadInterval_;
  const CloudSyncOptions options_;
  const std::string defaultDomain_;

  std::mutex stopMu_;  // one Stop at a time, so a second Stop returns only once the loop is gone
  std::mutex mu_;      // held only for the flags and the loop, never during a pass
  bool isRunning_ = false;         // guarded by mu_
  bool uploadInProgress_ = false;  // guarded by mu_
  std::unique_ptr<loop> loop_;     // guarded by mu_; the running loop, null when stopped
  // Files whose last upload failed, per part of a pass. Touched only by the pass that runs, which
  // uploadInProgress_ makes one at a time.
  std::set<std::string> failedLogs_, failedOutput_;
  // Entries already warned about as skipped, with the reason; forgotten once they are gone. Touched
  // only by the pass that runs.
  std::map<std::string, OutputFile::Kind> warnedSkips_;
};

// The uploader, stopped. upload_interval must be positive (the settings guarantee it).
std::shared_ptr<cloudSync> NewCloudSync(base::Logger logger,
                                        std::shared_ptr<DomainProvider> domains,
                                        std::shared_ptr<AppsManager> apps,
                                        std::shared_ptr<Client> client, std::string base_dir,
                                        base::Duration upload_interval,
                                        CloudSyncOptions options = {});

}  // namespace ovel::sync
