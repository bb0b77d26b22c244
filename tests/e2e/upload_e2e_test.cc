// The agent binary against a loopback HTTPS stand-in of the cloud service: a signed-in keychain
// item whose service domain is ovel.localhost:PORT (libcurl resolves *.localhost to loopback), the
// stand-in's certificate trusted through the scene. Files leave only once the service took them.
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "agent_harness.h"
#include "base/time_format.h"
#include "sync/loopback_https_server.h"

namespace {

using namespace ovel::e2e;
using ovel::sync::testing::LoopbackHttpsServer;
using ovel::sync::testing::RecordedRequest;
using ovel::sync::testing::Reply;
using ovel::sync::testing::ServerCertificate;

const char* const kFolders[] = {"Screenshots", "ScreenshotMetadata", "UserActions", "Logs/Archive"};

// What the stand-in answers an upload with.
enum class Mode { kAccept, kRefuse, kRedirect, kHang };

// The cloud service: health check, team applications and uploads, with a switchable answer to
// uploads. Records every upload and whether its file was still on disk when it arrived.
class Service {
 public:
  struct Upload {
    std::string Name, Content, Authorization, ApiKey, Host;
    bool OnDisk = false;
  };

  Service(std::string base, ServerCertificate cert, int port = 0) : base_(std::move(base)) {
    server_ = std::make_unique<LoopbackHttpsServer>(cert, port);
    server_->SetResponder([this](const RecordedRequest& r) { return answer(r); });
  }
  ~Service() { Release(); }

  int Port() const { return server_->Port(); }
  void SetMode(Mode m, std::string location = "") {
    std::lock_guard lock(mu_);
    mode_ = m;
    location_ = std::move(location);
    holdOnly_.clear();
    released_ = false;
  }
  // Holds the uploads of this one name (as kHang) and accepts every other.
  void HoldOnly(std::string name) {
    SetMode(Mode::kHang);
    std::lock_guard lock(mu_);
    holdOnly_ = std::move(name);
  }
  // Runs on every upload before it is answered, as the service's own work on it.
  void During(std::function<void(const Upload&)> hook) {
    std::lock_guard lock(mu_);
    during_ = std::move(hook);
  }
  // Ends every held upload with a refusal, and holds none after it until SetMode.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Held() const {
    std::lock_guard lock(mu_);
    return held_;
  }
  // The names of the uploads held so far, in the order they came.
  std::vector<std::string> HeldNames() const {
    std::lock_guard lock(mu_);
    return heldNames_;
  }
  std::vector<Upload> Uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  int UploadsOf(const std::string& name) const {
    int n = 0;
    for (const auto& u : Uploads()) n += u.Name == name;
    return n;
  }
  std::vector<RecordedRequest> Requests() const { return server_->Requests(); }

 private:
  Reply answer(const RecordedRequest& r) {
    if (r.Method != "PUT") return r.Path == "/v1/team_applications" ? Reply{200, "[]"} : Reply{200, ""};
    Upload u;
    if (r.Parts.size() == 1) {
      u.Name = r.Parts[0].FileName;
      u.Content = r.Parts[0].Content;
    }
    u.Authorization = r.Authorization;
    u.ApiKey = r.ApiKey;
    u.Host = r.Host;
    for (const char* folder : kFolders) {
      struct stat st {};
      u.OnDisk |= !u.Name.empty() && ::lstat((base_ + "/" + folder + "/" + u.Name).c_str(), &st) == 0;
    }
    std::function<void(const Upload&)> during;
    {
      std::lock_guard lock(mu_);
      during = during_;
    }
    if (during) during(u);
    std::unique_lock lock(mu_);
    uploads_.push_back(u);
    const Mode mode = mode_ == Mode::kHang && !holdOnly_.empty() && u.Name != holdOnly_
                          ? Mode::kAccept
                          : mode_;
    switch (mode) {
      case Mode::kAccept: return Reply{201, "", "text/plain"};
      case Mode::kRefuse: return Reply{500, "internal error", "text/plain"};
      case Mode::kRedirect:
        return Reply{307, "", "text/plain", {{"Location", location_}}};
      case Mode::kHang:
        ++held_;
        heldNames_.push_back(u.Name);
        cv_.wait_for(lock, 60s, [this] { return released_; });
        --held_;
        return Reply{503, "", "text/plain"};
    }
    return Reply{500};
  }

  const std::string base_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::kAccept;  // guarded by mu_
  std::string location_;       // guarded by mu_
  std::string holdOnly_;       // guarded by mu_; empty: kHang holds every upload
  std::function<void(const Upload&)> during_;  // guarded by mu_
  std::vector<std::string> heldNames_;         // guarded by mu_
  bool released_ = false;      // guarded by mu_
  int held_ = 0;               // guarded by mu_
  std::vector<Upload> uploads_;  // guarded by mu_
  std::unique_ptr<LoopbackHttpsServer> server_;  // last: its workers stop before the rest goes
};

class UploadTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ASSERT_TRUE(fs::create_directory(root_ + "/certs"));
    cert_ = LoopbackHttpsServer::MakeCertificate(
        root_ + "/certs", "DNS:proxy.ovel.localhost,DNS:api.ovel.localhost");
    service_ = std::make_unique<Service>(base_, cert_);
  }
  void TearDown() override {
    service_.reset();
    AgentTest::TearDown();
  }

  std::string domain() const { return "ovel.localhost:" + std::to_string(service_->Port()); }
  // The identity token: its claims name the stand-in as the service domain.
  std::string idToken() const {
    json claims = {{"email", "user@example.com"}, {"domain", domain()}};
    return identityToken(claims, "signature");
  }
  // Signed in, the stand-in's certificate trusted, no windows (so no capture output of its own),
  // a pass every second.
  std::vector<std::string> signedInEnv() const {
    json token = {{"access_token", idToken()},
                  {"token_type", "Bearer"},
                  {"refresh_token", "refresh"},
                  {"expiry", "2099-01-01T00:00:00Z"}};
    json scene = {{"windows", json::array()},
                  {"keychain",
                   {{{"service", "run.ovel.agent"}, {"account", "oauth_token"}, {"data", token.dump()}}}},
                  {"trusted_ca_file", cert_.Cert}};
    std::vector<std::string> e = sceneEnv(scene.dump());
    e.push_back("OVEL_CLOUD_UPLOAD_INTERVAL_SECONDS=1");
    return e;
  }

  static ovel::base::WallTime at(int offset_ms) {
    return ovel::base::WallTime{} + std::chrono::seconds(1709630102) +
           std::chrono::milliseconds(offset_ms);
  }
  std::string plant(const std::string& folder, const std::string& name, const std::string& content) {
    fs::create_directories(base_ + "/" + folder);
    const std::string path = base_ + "/" + folder + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string shotName(int ms) {
    return "RedactedScreenshot_" + ovel::base::Timestamp(at(ms)) + ".jpeg";
  }
  static std::string segment(const std::string& kind, int ms) {
    return kind + "_" + ovel::base::Timestamp(at(ms)) + "-" + ovel::base::Timestamp(at(ms + 500)) +
           ".csv";
  }
  static bool exists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }
  int count(const std::string& needle) const {
    const std::string text = readAll(stderr_);
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  ServerCertificate cert_;
  std::unique_ptr<Service> service_;
};

TEST_F(UploadTest, EveryKindArrivesWithTheRequestsAndIsDeletedOnlyAfterwards) {
  const std::vector<std::pair<std::string, std::string>> planted = {
      {"Screenshots", shotName(30)},
      {"ScreenshotMetadata", segment("ScreenshotMetadata", 20)},
      {"UserActions", segment("UserActions", 10)},
      {"Logs/Archive", "AppLog_" + ovel::base::ArchiveStamp(at(0)) + ".txt"},
  };
  std::vector<std::string> paths;
  for (const auto& [folder, name] : planted) paths.push_back(plant(folder, name, "content of " + name));

  Agent agent(signedInEnv(), stderr_);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : paths) {
      if (exists(p)) return false;
    }
    return true;
  }, 30s)) << readAll(stderr_);
  // The agent's own archived log of this run goes the same way.
  ASSERT_TRUE(eventually([&] {
    for (const auto& u : service_->Uploads()) {
      if (u.Name.rfind("AppLog_", 0) == 0 && u.Name != planted[3].second) return true;
    }
    return false;
  }, 30s)) << readAll(stderr_);

  std::string apiKey;
  for (const auto& [folder, name] : planted) {
    SCOPED_TRACE(name);
    ASSERT_EQ(service_->UploadsOf(name), 1);
    for (const auto& u : service_->Uploads()) {
      if (u.Name != name) continue;
      EXPECT_EQ(u.Content, "content of " + name);
      EXPECT_TRUE(u.OnDisk) << "deleted before the service had it";
      EXPECT_EQ(u.Authorization, "Bearer " + idToken());
      EXPECT_EQ(u.Host, "proxy." + domain());
      EXPECT_EQ(u.ApiKey.size(), 32u);
      apiKey = u.ApiKey;
    }
  }
  bool health = false, apps = false;
  for (const auto& r : service_->Requests()) {
    health |= r.Method == "GET" && r.Path == "/v1/status" && r.Host == "proxy." + domain() &&
              r.ApiKey == apiKey;
    apps |= r.Method == "GET" && r.Path == "/v1/team_applications" && r.Host == "api." + domain() &&
            r.ApiKey == "<absent>" && r.Authorization == "Bearer " + idToken();
  }
  EXPECT_TRUE(health);
  EXPECT_TRUE(apps);

  quitWithin5s(agent);
  for (const std::string& log : {readAll(stderr_), readAll(current())}) {
    EXPECT_EQ(log.find(idToken()), std::string::npos);
    EXPECT_EQ(log.find(apiKey), std::string::npos);
  }
}

TEST_F(UploadTest, RefusedRedirectedHungAndUnreachableUploadsKeepTheirFilesUntilRecovery) {
  service_->SetMode(Mode::kRefuse);
  const std::string shot = plant("Screenshots", shotName(20), "shot");
  const std::string meta = plant("ScreenshotMetadata", segment("ScreenshotMetadata", 10), "meta");
  const std::string name = fs::path(shot).filename();
  Agent agent(signedInEnv(), stderr_);
  ASSERT_TRUE(agent.started());

  // 500: refused on two passes, kept.
  ASSERT_TRUE(eventually([&] { return service_->UploadsOf(name) >= 2; }, 30s)) << readAll(stderr_);
  EXPECT_TRUE(exists(shot));
  EXPECT_TRUE(exists(meta));
  EXPECT_GE(count("upload failed with status 500: internal error"), 2);

  // 307 to a server that would take it: never followed, kept.
  Service elsewhere(base_, cert_);
  service_->SetMode(Mode::kRedirect,
                    "https://proxy.ovel.localhost:" + std::to_string(elsewhere.Port()) + "/v1/files");
  const int before = service_->UploadsOf(name);
  ASSERT_TRUE(eventually([&] { return service_->UploadsOf(name) >= before + 2; }, 30s));
  EXPECT_GE(count("upload failed with status 307"), 2);
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_TRUE(exists(shot));

  // A hung upload: the file stays while it hangs.
  service_->SetMode(Mode::kHang);
  ASSERT_TRUE(eventually([&] { return service_->Held() == 1; }, 30s)) << readAll(stderr_);
  EXPECT_TRUE(exists(shot));
  EXPECT_TRUE(exists(meta));

  // The service goes away: health checks fail, nothing moves.
  const int port = service_->Port();
  const int failedChecks = count("Connection health check failed");
  service_.reset();
  ASSERT_TRUE(eventually([&] { return count("Connection health check failed") >= failedChecks + 2; },
                         30s)) << readAll(stderr_);
  EXPECT_TRUE(exists(shot));
  EXPECT_TRUE(exists(meta));

  // Back on its address: the backlog drains.
  service_ = std::make_unique<Service>(base_, cert_, port);
  ASSERT_TRUE(eventually([&] { return !exists(shot) && !exists(meta); }, 30s)) << readAll(stderr_);
  EXPECT_EQ(service_->UploadsOf(name), 1);
  for (const auto& u : service_->Uploads()) EXPECT_TRUE(u.OnDisk) << u.Name;
  quitWithin5s(agent);
}

TEST_F(UploadTest, PlantedFifoLinksHardLinksAndOversizedFilesAreSkippedAndNothingHangs) {
  const std::string outside = root_ + "/outside.txt";
  std::ofstream(outside) << "private, outside the base folder";
  fs::create_directories(base_ + "/Screenshots");
  fs::create_directories(base_ + "/ScreenshotMetadata");
  fs::create_directories(base_ + "/UserActions");
  const std::string fifo = base_ + "/Screenshots/" + shotName(50);
  const std::string link = base_ + "/Screenshots/" + shotName(40);
  const std::string zero = base_ + "/ScreenshotMetadata/" + segment("ScreenshotMetadata", 30);
  const std::string big = base_ + "/UserActions/" + segment("UserActions", 20);
  const std::string hard = base_ + "/Screenshots/" + shotName(60);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(outside, link);
  fs::create_hard_link(outside, hard);
  fs::create_symlink("/dev/zero", zero);
  { std::ofstream touch(big); }
  fs::resize_file(big, (uintmax_t{256} << 20) + 1);  // sparse
  const std::string real = plant("Screenshots", shotName(10), "real");

  Agent agent(signedInEnv(), stderr_);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(eventually([&] { return !exists(real); }, 30s)) << readAll(stderr_);
  // Two more passes over the planted files: each is reported once in the run, not every pass.
  const int passes = count("Starting file upload process");
  ASSERT_TRUE(eventually([&] { return count("Starting file upload process") >= passes + 2; }, 30s))
      << readAll(stderr_);
  EXPECT_EQ(count("Skipped file that is not a regular file"), 3);
  EXPECT_EQ(count("Skipped file larger than the upload limit"), 1);
  EXPECT_EQ(count("Skipped file with more than one link"), 1);
  for (const auto& p : {fifo, link, zero, big, hard}) EXPECT_TRUE(exists(p)) << p;
  EXPECT_EQ(readAll(outside), "private, outside the base folder");
  for (const auto& u : service_->Uploads()) {
    EXPECT_TRUE(u.Name == shotName(10) || u.Name.rfind("AppLog_", 0) == 0) << u.Name;
    EXPECT_EQ(u.Content.find("private"), std::string::npos);
  }
  quitWithin5s(agent);
}

TEST_F(UploadTest, SigtermDuringAHungUploadEndsTheAgentWithin5sAndKeepsTheFile) {
  // The agent's own archived log goes first in a pass and is taken; the screenshot is held.
  const std::string shot = plant("Screenshots", shotName(10), "shot");
  service_->HoldOnly(shotName(10));
  Agent agent(signedInEnv(), stderr_);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(eventually([&] { return service_->Held() == 1; }, 30s)) << readAll(stderr_);
  EXPECT_EQ(service_->HeldNames(), std::vector<std::string>{shotName(10)});
  quitWithin5s(agent);
  EXPECT_EQ(readAll(shot), "shot");
  EXPECT_EQ(service_->UploadsOf(shotName(10)), 1);
  // The pass ended before the uploader said it had stopped.
  const std::string console = readAll(stderr_);
  const size_t stopped = console.find("Cloud uploader stopped");
  ASSERT_NE(stopped, std::string::npos) << console;
  EXPECT_EQ(console.find("Error uploading file", stopped), std::string::npos) << console;
  EXPECT_EQ(console.find("Upload canceled", stopped), std::string::npos) << console;
}

// A segment that grows while it is sent (another writer appends during each of its first three
// uploads): every version reaches the service, and the file goes only once what was sent is all
// of it.
TEST_F(UploadTest, AFileThatGrowsWhileItIsSentIsDeletedOnlyOnceSentWhole) {
  const std::string name = segment("UserActions", 10);
  const std::string path = plant("UserActions", name, "header\n");
  std::string whole = "header\n";
  for (int i = 1; i <= 3; ++i) whole += "row " + std::to_string(i) + "\n";
  service_->During([name, path, appended = std::make_shared<int>(0)](const Service::Upload& u) {
    if (u.Name != name || *appended == 3) return;  // uploads come one at a time
    ++*appended;
    std::ofstream(path, std::ios::binary | std::ios::app) << "row " << *appended << "\n";
  });
  Agent agent(signedInEnv(), stderr_);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(eventually([&] { return !exists(path); }, 30s)) << readAll(stderr_);

  std::vector<std::string> sent;
  for (const auto& u : service_->Uploads()) {
    if (u.Name == name) sent.push_back(u.Content);
  }
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), whole) << "bytes lost";
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_GE(count("File changed during upload, not deleted"), 3);
  quitWithin5s(agent);
}

}  // namespace
