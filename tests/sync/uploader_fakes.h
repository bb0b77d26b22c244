// Fakes and file builders for the uploader tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/time_format.h"
#include "sync/uploader.h"

namespace ovel::sync::testing {

// Stands in for the upload client. Health, team apps, names that fail and a hook run inside each
// upload are set per test. Domains, uploaded names and contents are recorded under one mutex.
class fakeClient final : public Client {
 public:
  base::Result<std::vector<TeamApplication>> GetTeamApplications(const base::Context&,
                                                                 std::string_view) override {
    std::lock_guard lock(mu_);
    // Counts each call, even one that answers the set error.
    ++apps_calls_;
    if (apps_error_) return apps_error_;
    return apps_;
  }
  base::Result<bool> HealthCheck(const base::Context&, std::string_view domain) override {
    std::lock_guard lock(mu_);
    // The domain is recorded before answering, so failed checks still show which domain was asked.
    domains_.emplace_back(domain);
    if (health_error_) return health_error_;
    return healthy_;
  }
  base::Error UploadFile(const base::Context& ctx, std::string_view, std::string_view file_name,
                         std::string_view content) override {
    // The hook is copied under the lock and run without it, so it may block or call back into this
    // fake without deadlock. A fresh copy runs each time, so any state a hook keeps across calls
    // has to live outside the lambda.
    std::function<void(const base::Context&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = on_upload_;
    }
    if (hook) hook(ctx);
    std::lock_guard lock(mu_);
    // Checked after the hook, so a hook that waited for cancellation makes this upload fail with
    // the context's error.
    if (fail_when_cancelled_ && ctx.Done()) return ctx.Err();
    // A failing name is not recorded, so Uploaded lists only accepted files.
    if (failing_.count(std::string(file_name))) return base::Error::New("status 500");
    uploaded_.emplace_back(file_name);
    contents_.emplace_back(content);
    return {};
  }

  void SetHealthy(bool healthy, base::Error err = {}) {
    std::lock_guard lock(mu_);
    healthy_ = healthy;
    health_error_ = std::move(err);
  }
  void SetApps(std::vector<TeamApplication> apps, base::Error err = {}) {
    std::lock_guard lock(mu_);
    apps_ = std::move(apps);
    apps_error_ = std::move(err);
  }
  void Fail(const std::string& name) {
    std::lock_guard lock(mu_);
    failing_.insert(name);
  }
  void Succeed(const std::string& name) {
    std::lock_guard lock(mu_);
    failing_.erase(name);
  }
  // An upload whose context is cancelled by the time it answers fails, as an abandoned request.
  void FailWhenCancelled() {
    std::lock_guard lock(mu_);
    fail_when_cancelled_ = true;
  }
  // Runs inside every UploadFile before it answers (may block).
  void OnUpload(std::function<void(const base::Context&)> hook) {
    std::lock_guard lock(mu_);
    on_upload_ = std::move(hook);
  }
  std::vector<std::string> Uploaded() const {
    std::lock_guard lock(mu_);
    return uploaded_;
  }
  // The content of each upload, in the order of Uploaded().
  std::vector<std::string> Contents() const {
    std::lock_guard lock(mu_);
    return contents_;
  }
  std::vector<std::string> Domains() const {
    std::lock_guard lock(mu_);
    return domains_;
  }
  int AppsCalls() const {
    std::lock_guard lock(mu_);
    return apps_calls_;
  }

 private:
  // Mutable so the const getters can lock; they return copies that stay usable while the uploader
  // keeps writing.
  mutable std::mutex mu_;
  bool healthy_ = true;
  base::Error health_error_;
  std::vector<TeamApplication> apps_;
  base::Error apps_error_;
  int apps_calls_ = 0;
  bool fail_when_cancelled_ = false;
  std::set<std::string> failing_;
  std::function<void(const base::Context&)> on_upload_;
  std::vector<std::string> uploaded_, contents_, domains_;
};

class fakeApps final : public AppsManager {
 public:
  // Records every list it is given, even when it fails, and answers the set error; an empty error
  // is success.
  base::Error Refresh(const std::vector<TeamApplication>& apps) override {
    std::lock_guard lock(mu_);
    lists_.push_back(apps);
    return error_;
  }
  void FailWith(base::Error e) {
    std::lock_guard lock(mu_);
    error_ = std::move(e);
  }
  std::vector<std::vector<TeamApplication>> Lists() const {
    std::lock_guard lock(mu_);
    return lists_;
  }

 private:
  mutable std::mutex mu_;
  base::Error error_;
  std::vector<std::vector<TeamApplication>> lists_;
};

class fakeDomain final : public DomainProvider {
 public:
  explicit fakeDomain(std::string d) : d_(std::move(d)) {}
  std::string GetDomain() override { return d_; }

 private:
  std::string d_;
};

// Output-file names at `offset_ms` after a fixed moment, as the writers name them.
inline base::WallTime At(int offset_ms) {
  // Every name is built from one fixed instant plus an offset, so larger offsets give later times.
  return base::WallTime{} + std::chrono::seconds(1709630102) + std::chrono::milliseconds(offset_ms);
}
inline std::string ShotName(int offset_ms) {
  return "RedactedScreenshot_" + base::Timestamp(At(offset_ms)) + ".jpeg";
}
// Metadata and action names carry a start time and an end 900 ms later; extractTimestamp reads the
// first.
inline std::string MetaName(int offset_ms) {
  return "ScreenshotMetadata_" + base::Timestamp(At(offset_ms)) + "-" +
         base::Timestamp(At(offset_ms + 900)) + ".csv";
}
inline std::string ActionName(int offset_ms) {
  return "UserActions_" + base::Timestamp(At(offset_ms)) + "-" +
         base::Timestamp(At(offset_ms + 900)) + ".csv";
}
// Log offsets are in seconds and are stamped with ArchiveStamp rather than Timestamp.
inline std::string LogName(int offset_s) {
  return "AppLog_" + base::ArchiveStamp(At(offset_s * 1000)) + ".txt";
}

// Writes content to base/folder/name, creating the folder.
inline std::string Put(const std::string& base, const std::string& folder,
                       const std::string& name, const std::string& content) {
  std::filesystem::create_directories(base + "/" + folder);
  std::string path = base + "/" + folder + "/" + name;
  // A temporary stream that is flushed and closed at the end of the statement. An existing file is
  // overwritten, which tests rely on when they reuse a name.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

}  // namespace ovel::sync::testing
