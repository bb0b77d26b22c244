// The agent binary against a loopback HTTPS stand-in of the cloud service, on networks and file
// systems that misbehave: a resolver that never answers, a service that says yes before it has the
// body, output folders full of entries that are not files, the leftovers of a crashed run, and a
// file system with neither no-replace renames nor hard links. Some cases run the agent under an
// LD_PRELOAD shim (shims/e2e_shim.cc) that stands in for such a network or file system.
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <random>

#include "agent_harness.h"
#include "base/time_format.h"
#include "net/early_answer_server.h"
#include "painted_scenes.h"
#include "sync/loopback_https_server.h"

namespace {

using namespace ovel::e2e;
using ovel::net::testing::EarlyAnswerServer;
using ovel::sync::testing::LoopbackHttpsServer;
using ovel::sync::testing::RecordedRequest;
using ovel::sync::testing::Reply;
using ovel::sync::testing::ServerCertificate;

// The cloud service: every request answered with success; uploads recorded.
class Service {
 public:
  struct Upload {
    std::string Name, Content;
  };
  Service(const ServerCertificate& cert, int port = 0)
      : server_(std::make_unique<LoopbackHttpsServer>(cert, port)) {
    server_->SetResponder([this](const RecordedRequest& r) {
      if (r.Method != "PUT") {
        return r.Path == "/v1/team_applications" ? Reply{200, "[]"} : Reply{200, ""};
      }
      std::lock_guard lock(mu_);
      if (r.Parts.size() == 1) uploads_.push_back({r.Parts[0].FileName, r.Parts[0].Content});
      return Reply{201, "", "text/plain"};
    });
  }
  int Port() const { return server_->Port(); }
  std::vector<Upload> Uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  int UploadsOf(const std::string& name) const {
    int n = 0;
    for (const Upload& u : Uploads()) n += u.Name == name;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Upload> uploads_;  // guarded by mu_
  std::unique_ptr<LoopbackHttpsServer> server_;  // last: its workers stop first
};

class UploadFilesTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ASSERT_TRUE(fs::create_directory(root_ + "/certs"));
    cert_ = LoopbackHttpsServer::MakeCertificate(
        root_ + "/certs", "DNS:proxy.ovel.localhost,DNS:api.ovel.localhost");
  }

  // Signed in with a token whose domain claim is `domain` (expired when asked), the stand-in's
  // certificate trusted, a pass every second; windows from `scene` when given.
  std::vector<std::string> signedInEnv(const std::string& domain, bool expired = false,
                                       json scene = json::object()) const {
    json claims = {{"email", "user@example.com"}, {"domain", domain}};
    json token = {{"access_token", identityToken(claims, "signature")},
                  {"token_type", "Bearer"},
                  {"refresh_token", "refresh"},
                  {"expiry", expired ? "2001-01-01T00:00:00Z" : "2099-01-01T00:00:00Z"}};
    if (!scene.contains("windows")) scene["windows"] = json::array();
    scene["keychain"] = {
        {{"service", "run.ovel.agent"}, {"account", "oauth_token"}, {"data", token.dump()}}};
    scene["trusted_ca_file"] = cert_.Cert;
    std::vector<std::string> e = sceneEnv(scene.dump());
    e.push_back("OVEL_CLOUD_UPLOAD_INTERVAL_SECONDS=1");
    return e;
  }
  static std::string localDomain(int port) { return "ovel.localhost:" + std::to_string(port); }
  // The agent under the shim, switched as the extra variables say.
  static void underShim(std::vector<std::string>& e, std::initializer_list<std::string> vars) {
    e.push_back(std::string("LD_PRELOAD=") + OVEL_E2E_SHIM);
    e.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    e.insert(e.end(), vars.begin(), vars.end());
  }

  static ovel::base::WallTime at(int offset_ms) {
    return ovel::base::WallTime{} + std::chrono::seconds(1709630102) +
           std::chrono::milliseconds(offset_ms);
  }
  static std::string shotName(int ms) {
    return "RedactedScreenshot_" + ovel::base::Timestamp(at(ms)) + ".jpeg";
  }
  static std::string segment(const std::string& kind, int ms) {
    return kind + "_" + ovel::base::Timestamp(at(ms)) + "-" + ovel::base::Timestamp(at(ms + 500)) +
           ".csv";
  }
  std::string plant(const std::string& folder, const std::string& name, const std::string& content) {
    fs::create_directories(base_ + "/" + folder);
    const std::string path = base_ + "/" + folder + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static bool exists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }
  int count(const std::string& needle) const {
    const std::string text = readAll(stderr_);
    int n = 0;
    for (size_t i = text.find(needle); i != std::string::npos; i = text.find(needle, i + 1)) ++n;
    return n;
  }
  // The console lines that hold needle.
  std::vector<std::string> lines(const std::string& needle) const {
    std::vector<std::string> out;
    std::istringstream in(readAll(stderr_));
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  ServerCertificate cert_;
};

struct lookupCase {
  std::string title;
  bool expiredToken;  // else the health check itself looks the host up
};

// A request abandoned while its name lookup hangs never holds the quit: neither the health check
// nor a token refresh waits for a resolver that is gone.
TEST_F(UploadFilesTest, QuitEndsTheAgentWithin5sWhileALookupNeverAnswers) {
  for (const lookupCase& c : {lookupCase{"health check", false}, lookupCase{"token refresh", true}}) {
    SCOPED_TRACE(c.title);
    const std::string mark = root_ + "/lookup-" + std::to_string(c.expiredToken);
    // The refresh goes through a proxy whose host never resolves; the health check to a service
    // domain that never does.
    std::vector<std::string> e = signedInEnv("ovel.hang.test", c.expiredToken);
    if (c.expiredToken) e.push_back("https_proxy=http://proxy.hang.test:3128");
    underShim(e, {"OVEL_SHIM_HANG_LOOKUPS=.hang.test", "OVEL_SHIM_HANG_MARK=" + mark});
    Agent agent(e, stderr_);
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(eventually([&] { return exists(mark); }, 30s)) << readAll(stderr_);
    quitWithin5s(agent);
  }
}

// A service that answers 201 on the request's head and resets the connection has none of the
// body: every file stays, and goes once a service takes it whole. (A body small enough to be
// handed whole to the connection before the answer comes, such as the agent's own short log,
// cannot be told from one the service read.)
TEST_F(UploadFilesTest, AnEarlySuccessBeforeTheBodyWasSentDeletesNothing) {
  std::mt19937 random(7);
  std::vector<std::pair<std::string, std::string>> files;  // path, content
  for (int i = 0; i < 3; ++i) {
    std::string content(8u << 20, '\0');  // more than the socket buffers hold
    for (char& ch : content) ch = static_cast<char>(random());
    files.emplace_back(plant("Screenshots", shotName(10 * i), content), content);
  }
  {
    EarlyAnswerServer early(cert_.Cert, cert_.Key, 201);
    Agent agent(signedInEnv(localDomain(early.Port())), stderr_);
    ASSERT_TRUE(agent.started());
    // Two passes' worth: every screenshot answered early at least once.
    auto anyGone = [&] {
      for (const auto& f : files) {
        if (!exists(f.first)) return true;
      }
      return false;
    };
    ASSERT_TRUE(eventually([&] { return count("Error uploading file") >= 4 || anyGone(); }, 60s))
        << readAll(stderr_);
    for (const auto& [path, content] : files) EXPECT_TRUE(exists(path)) << path;
    for (const std::string& line : lines("File deleted successfully")) {
      EXPECT_EQ(line.find("Screenshots"), std::string::npos) << line;
    }
    quitWithin5s(agent);
  }
  Service service(cert_);  // the next run, to a service that reads what it takes
  Agent agent(signedInEnv(localDomain(service.Port())), stderr_);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(eventually([&] {
    for (const auto& f : files) {
      if (exists(f.first)) return false;
    }
    return true;
  }, 60s)) << readAll(stderr_);
  for (const auto& [path, content] : files) {
    const std::string name = fs::path(path).filename();
    ASSERT_EQ(service.UploadsOf(name), 1) << name;
    for (const auto& u : service.Uploads()) {
      if (u.Name == name) {
        EXPECT_TRUE(u.Content == content) << name << " arrived changed";
      }
    }
  }
  quitWithin5s(agent);
}

// 250 entries that are not files, newer than every real file, planted in the output folders: the
// real files still go in the first pass, and each planted entry is reported once, not every pass.
TEST_F(UploadFilesTest, TwoHundredFiftyPlantedEntriesNeverHoldTheUploads) {
  Service service(cert_);
  const std::string outside = root_ + "/outside.txt";
  std::ofstream(outside) << "private";
  fs::create_directories(base_ + "/Screenshots");
  fs::create_directories(base_ + "/UserActions");
  for (int i = 0; i < 250; ++i) {
    const std::string p = i % 2 == 0 ? base_ + "/Screenshots/" + shotName(10000 + i)
                                     : base_ + "/UserActions/" + segment("UserActions", 10000 + i);
    if (i % 5 == 0) {
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    } else {
      fs::create_symlink(outside, p);
    }
  }
  const std::vector<std::string> real = {plant("Screenshots", shotName(10), "shot"),
                                         plant("ScreenshotMetadata", segment("ScreenshotMetadata", 20), "meta"),
                                         plant("UserActions", segment("UserActions", 30), "rows")};
  Agent agent(signedInEnv(localDomain(service.Port())), stderr_);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : real) {
      if (exists(p)) return false;
    }
    return true;
  }, 20s)) << readAll(stderr_);
  // Three more passes over the planted entries.
  const int passes = count("Starting file upload process");
  ASSERT_TRUE(eventually([&] { return count("Starting file upload process") >= passes + 3; }, 30s));
  EXPECT_EQ(count("Skipped file that is not a regular file"), 250);
  EXPECT_EQ(readAll(outside), "private");
  for (const auto& u : service.Uploads()) EXPECT_EQ(u.Content.find("private"), std::string::npos);
  quitWithin5s(agent);
}

// What a crash leaves behind: unfinished temporaries of every writer, a screenshot caught with a
// second name inside a link-and-unlink publication, and a sent file set aside just before its
// deletion. At start nothing of it is left stranded: temporaries go, the double-named screenshot
// and the set-aside file are sent.
TEST_F(UploadFilesTest, LeftoversOfACrashedRunAreCleanedUpAndNothingIsStranded) {
  Service service(cert_);
  const std::string doubled = plant("Screenshots", shotName(10), "doubled");
  fs::create_hard_link(doubled, doubled + ".Qw12Er.tmp");
  const std::vector<std::string> temporaries = {
      plant("Screenshots", shotName(20) + ".As34Df.tmp", "half a jpeg"),
      plant("Screenshots", "Raw_" + ovel::base::Timestamp(at(20)) + ".jpeg.Zx56Cv.tmp", "half"),
      plant("UserActions", segment("UserActions", 30) + ".Ty78Ui.tmp", "half"),
      plant("ScreenshotMetadata", segment("ScreenshotMetadata", 40) + ".Gh90Jk.tmp", "half"),
      plant("", "apps.json.Bn12Mk.tmp", "[{\"half"),
      doubled + ".Qw12Er.tmp"};
  const std::string aside = plant("UserActions", segment("UserActions", 50) + ".Lp34Oi.sent", "sent once");

  Agent agent(signedInEnv(localDomain(service.Port())), stderr_);
  ASSERT_TRUE(agent.started());
  const std::string restored = base_ + "/UserActions/" + segment("UserActions", 50);
  ASSERT_TRUE(eventually([&] {
    return service.UploadsOf(shotName(10)) == 1 &&
           service.UploadsOf(segment("UserActions", 50)) == 1 && !exists(doubled) &&
           !exists(restored);
  }, 15s)) << readAll(stderr_);
  for (const auto& t : temporaries) EXPECT_FALSE(exists(t)) << t;
  EXPECT_FALSE(exists(aside));
  for (const auto& u : service.Uploads()) {
    EXPECT_EQ(u.Name.find(".tmp"), std::string::npos) << u.Name;
    if (u.Name == shotName(10)) {
      EXPECT_EQ(u.Content, "doubled");
    }
    if (u.Name == segment("UserActions", 50)) {
      EXPECT_EQ(u.Content, "sent once");
    }
  }
  EXPECT_EQ(count("Skipped file with more than one link"), 0);
  quitWithin5s(agent);
}

// On a file system with neither no-replace renames nor hard links, screenshots and segments are
// still published, each under one name, and sent; one warning says why.
TEST_F(UploadFilesTest, WithoutNoReplaceRenamesOrHardLinksEverythingIsStillSavedAndSent) {
  Service service(cert_);
  json scene = {
      {"apps", json::array({{{"pid", 501}, {"bundle_id", "com.apple.TextEdit"}, {"name", "TextEdit"}}})},
      {"windows", json::array({window(101, 501, "Notes.txt", {100, 100, 600, 400}, Rgb{40, 200, 60})})}};
  std::vector<std::string> e = signedInEnv(localDomain(service.Port()), false, scene);
  e.push_back("OVEL_CAPTURE_INTERVAL_MS=200");
  e.push_back("OVEL_CSV_FLUSH_SECONDS=1");
  underShim(e, {"OVEL_SHIM_NO_ATOMIC_PUBLISH=1"});
  Agent agent(e, stderr_);
  ASSERT_TRUE(agent.started());
  auto sent = [&](const std::string& prefix) {
    int n = 0;
    for (const auto& u : service.Uploads()) n += u.Name.rfind(prefix, 0) == 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] {
    return (sent("RedactedScreenshot_") >= 5 && sent("ScreenshotMetadata_") >= 1) ||
           count("Screenshot not saved") > 0;
  }, 30s)) << readAll(stderr_);
  for (const auto& u : service.Uploads()) {
    if (u.Name.rfind("RedactedScreenshot_", 0) == 0) {
      EXPECT_EQ(u.Content.substr(0, 2), "\xFF\xD8") << u.Name << " is not a whole JPEG";
      EXPECT_EQ(u.Content.substr(u.Content.size() - 2), "\xFF\xD9") << u.Name;
    }
  }
  EXPECT_EQ(count("Screenshots published by plain rename"), 1);
  EXPECT_EQ(count("CSV segments published by plain rename"), 1);
  EXPECT_NE(readAll(stderr_).find("neither no-replace renames"), std::string::npos);
  EXPECT_EQ(count("Screenshot not saved"), 0);
  EXPECT_EQ(count("CSV not flushed"), 0);
  EXPECT_EQ(count("Skipped file with more than one link"), 0);
  quitWithin5s(agent);
}

}  // namespace
