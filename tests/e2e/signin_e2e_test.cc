// A real e-mail-link sign-in on the agent binary, against the stand-in services of
// signin_stand_in.h. The test plays the user's browser: it follows the link the service was asked
// to mail.
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <memory>

#include <gmock/gmock.h>

#include "agent_harness.h"
#include "signin_stand_in.h"

namespace {

using namespace ovel::e2e;

class SignInTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ASSERT_TRUE(fs::create_directory(root_ + "/certs"));
    cert_ = ovel::sync::testing::LoopbackHttpsServer::MakeCertificate(root_ + "/certs",
                                                                      signInHosts());
    json claims = {{"email", "user@example.com"}};
    idToken_ = identityToken(claims, "signature-7f3a");
    service_ = std::make_unique<signInService>(cert_, idToken_);
    proxy_ = std::make_unique<connectProxy>(service_->Port());
  }
  void TearDown() override {
    service_.reset();
    proxy_.reset();
    AgentTest::TearDown();
  }

  // Signed out; Login clicked 1.5 s in and answered with the address, then the e-mail-sent notice;
  // more timeline actions as given.
  std::vector<std::string> signInEnv(const std::string& more_timeline = "") const {
    std::vector<std::string> e = sceneEnv(signInScene(cert_.Cert, more_timeline));
    e.push_back("https_proxy=http://127.0.0.1:" + std::to_string(proxy_->Port()));
    return e;
  }

  // Every log file the agent wrote, with its text.
  std::vector<std::pair<std::string, std::string>> logFiles() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(base_ + "/Logs", ec)) {
      if (e.is_regular_file()) out.emplace_back(e.path().string(), readAll(e.path().string()));
    }
    return out;
  }
  static unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
  }
  // SIGTERM or "Quit Ovel" already asked for: the agent must end by itself, cleanly, within 5 s.
  void expectCleanExitWithin5s(Agent& agent) {
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return agent.poll().has_value(); }, 5s))
        << "still running 5 s after the exit was asked for\n" << readAll(stderr_);
    EXPECT_LE(std::chrono::steady_clock::now() - began, 5s);
    const int st = *agent.poll();
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st) << "\n" << readAll(stderr_);
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }

  ovel::sync::testing::ServerCertificate cert_;
  std::string idToken_;
  std::unique_ptr<signInService> service_;
  std::unique_ptr<connectProxy> proxy_;
};

constexpr const char* kCode = "oob-code-3c9e1b";

// A new user signs in: the service mails the link, the browser follows it, the agent exchanges the
// code and holds the token. The state, the code and the tokens never leave the process but in the
// link and the requests themselves: no console line, log line or log file holds them, and the log
// files are the owner's alone.
TEST_F(SignInTest, CompletesARealSignInAndKeepsItsSecretsOutOfTheLog) {
  Agent agent(signInEnv(), stderr_);
  ASSERT_TRUE(agent.started());
  const std::string link = service_->WaitForLink();
  ASSERT_THAT(link,
              ::testing::MatchesRegex("http://localhost:[0-9]+/callback\\?state=[0-9a-f]{32}"))
      << readAll(stderr_);
  const std::string state = link.substr(link.find("state=") + 6);

  auto browser = follow(link, kCode);
  ASSERT_EQ(browser.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(browser.get(), 200);
  EXPECT_EQ(service_->ExchangedCode(), kCode);
  ASSERT_TRUE(eventually([&] {
    return readAll(stderr_).find("Authentication successful via OOB code") != std::string::npos;
  })) << readAll(stderr_);
  ASSERT_TRUE(eventually([&] { return rotated(); }));
  // Every request went to the product's own hosts, through the proxy.
  for (const std::string& host : proxy_->Hosts()) {
    EXPECT_THAT(host, ::testing::AnyOf(::testing::StartsWith(hostOf(OVEL_SIGNIN_URL) + ":"),
                                       ::testing::StartsWith("identitytoolkit.googleapis.com:"),
                                       ::testing::StartsWith("securetoken.googleapis.com:")));
  }

  agent.signal(SIGTERM);
  expectCleanExitWithin5s(agent);

  const std::string console = readAll(stderr_);
  EXPECT_NE(console.find("Authentication link has been sent"), std::string::npos) << console;
  const std::vector<std::pair<std::string, std::string>> files = logFiles();
  ASSERT_FALSE(files.empty());
  const std::string secrets[] = {state, kCode, idToken_, signInService::kRefreshToken};
  for (const std::string& secret : secrets) {
    EXPECT_EQ(console.find(secret), std::string::npos) << "console holds " << secret;
    for (const auto& [path, text] : files) {
      EXPECT_EQ(text.find(secret), std::string::npos) << path << " holds " << secret;
    }
  }
  EXPECT_EQ(modeOf(base_ + "/Logs"), 0700u);
  EXPECT_EQ(modeOf(base_ + "/Logs/Archive"), 0700u);
  for (const auto& [path, text] : files) EXPECT_EQ(modeOf(path), 0600u) << path;
}

// The agent quits in each state of a pending sign-in: the link mailed and not yet followed, or the
// code exchange waiting on a token service that does not answer. By SIGTERM or by "Quit Ovel", it
// ends by itself with status 0 within 5 s, without a crash.
struct QuitCase {
  const char* name;
  bool follow_link;  // the browser comes back and the exchange is held
  bool by_menu;      // "Quit Ovel" rather than SIGTERM
};

class QuitDuringSignInTest : public SignInTest, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(QuitDuringSignInTest, EndsCleanlyWithin5s) {
  const QuitCase& c = GetParam();
  service_->HoldExchanges();
  // The menu click comes once the exchange is surely held (the test checks that below).
  Agent agent(signInEnv(c.by_menu ? R"(, {"at_ms": 8000, "do": "menu", "item": "Quit Ovel"})" : ""),
              stderr_);
  ASSERT_TRUE(agent.started());
  const std::string link = service_->WaitForLink();
  ASSERT_FALSE(link.empty()) << readAll(stderr_);
  std::future<int> browser;
  if (c.follow_link) {
    browser = follow(link, kCode);
    ASSERT_TRUE(service_->WaitForHeldExchange()) << readAll(stderr_);
  }
  if (c.by_menu) {
    ASSERT_TRUE(eventually([&] {
      return readAll(stderr_).find("Quit clicked") != std::string::npos;
    }, 15s)) << readAll(stderr_);
  } else {
    agent.signal(SIGTERM);
  }
  expectCleanExitWithin5s(agent);
  const std::string console = readAll(stderr_);
  if (c.follow_link) {
    ASSERT_EQ(browser.wait_for(10s), std::future_status::ready);
    browser.get();
    EXPECT_NE(console.find("Handling authentication callback"), std::string::npos) << console;
  }
  EXPECT_EQ(console.find("Authentication successful"), std::string::npos) << console;
  EXPECT_NE(console.find("Auth server stopped"), std::string::npos) << console;
}

INSTANTIATE_TEST_SUITE_P(
    States, QuitDuringSignInTest,
    ::testing::Values(QuitCase{"LinkMailedThenSigterm", false, false},
                      QuitCase{"ExchangeHeldThenSigterm", true, false},
                      QuitCase{"ExchangeHeldThenQuitMenu", true, true}),
    [](const ::testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

// The resident memory of process pid, in bytes; 0 when it cannot be read.
size_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// Sends head, then filler over and over (up to limit bytes) until the agent ends the connection;
// answers how much got out. Every socket call is bounded by 5 s.
size_t flood(int port, const std::string& head, const std::string& filler, size_t limit) {
  const int fd = connectLoopback(port);
  if (fd < 0) return 0;
  timeval bound{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  size_t sent = 0;
  std::string batch = head;
  while (sent < limit) {
    while (batch.size() < 256 * 1024) batch += filler;
    const ssize_t n = ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
    batch.erase(0, static_cast<size_t>(n));
  }
  ::close(fd);
  return sent;
}

// Local processes attack the pending sign-in: a flood of header lines and a chunked body are cut
// off without the agent's memory growing, and while 8 peers trickle a byte a second and 100 more
// sit idle, the browser's link is still answered within 5 s and signs the user in.
TEST_F(SignInTest, HostilePeersNeitherGrowTheAgentNorStarveTheLink) {
  Agent agent(signInEnv(), stderr_);
  ASSERT_TRUE(agent.started());
  const std::string link = service_->WaitForLink();
  ASSERT_FALSE(link.empty()) << readAll(stderr_);
  const int port = std::stoi(link.substr(std::string("http://localhost:").size()));
  const std::string host = "Host: localhost:" + std::to_string(port) + "\r\n";
  const std::string target = link.substr(link.find("/callback")) + "&oobCode=planted";
  constexpr size_t kMiB = 1024 * 1024;

  const size_t before = residentBytes(agent.pid());
  ASSERT_GT(before, 0u);
  EXPECT_LT(flood(port, "GET " + target + " HTTP/1.1\r\n" + host,
                  "X-Flood: " + std::string(100, 'a') + "\r\n", 512 * kMiB),
            64 * kMiB);
  EXPECT_LT(flood(port, "POST " + target + " HTTP/1.1\r\n" + host +
                            "Transfer-Encoding: chunked\r\n\r\n",
                  "1000\r\n" + std::string(4096, 'b') + "\r\n", 256 * kMiB),
            64 * kMiB);
  const size_t after = residentBytes(agent.pid());
  EXPECT_LT(after, before + 32 * kMiB) << "the agent grew from " << before << " to " << after;

  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(connectLoopback(port));
  std::vector<std::jthread> trickling;
  for (int i = 0; i < 8; ++i) {
    trickling.emplace_back([port](std::stop_token stop) {
      const int fd = connectLoopback(port);
      const std::string head = "GET /callback HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaa";
      for (size_t k = 0; fd >= 0 && k < 15 && !stop.stop_requested(); ++k) {
        if (::send(fd, &head[k], 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(1s);
      }
      if (fd >= 0) ::close(fd);
    });
  }
  std::this_thread::sleep_for(1500ms);  // every peer is in place
  auto browser = follow(link, kCode);
  ASSERT_EQ(browser.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(browser.get(), 200);
  EXPECT_EQ(service_->ExchangedCode(), kCode);
  ASSERT_TRUE(eventually([&] {
    return readAll(stderr_).find("Authentication successful via OOB code") != std::string::npos;
  })) << readAll(stderr_);
  EXPECT_EQ(readAll(stderr_).find("planted"), std::string::npos);

  for (auto& t : trickling) t.request_stop();
  trickling.clear();
  for (int fd : idle) {
    if (fd >= 0) ::close(fd);
  }
  agent.signal(SIGTERM);
  expectCleanExitWithin5s(agent);
}

}  // namespace
