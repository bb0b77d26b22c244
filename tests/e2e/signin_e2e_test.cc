// A real e-mail-link sign-in on the agent binary, against the stand-in services of
// signin_stand_in.h. The test plays the user's browser: it follows the link the service was asked
// to mail.
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <memory>

#include <gmock/gmock.h>

#include "agent_harness.h"
#include "auth/auth_test_support.h"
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

// A process of its own on a loopback address at port, as another local user's would be: when its
// bind succeeds it answers every connection with a page of its own and keeps what was sent.
class squatter {
 public:
  squatter(int family, int port) : fd_(ovel::auth::testing::ListenLoopback(family, port)) {
    if (fd_ >= 0) {
      thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    } else {
      bindErrno_ = errno;
    }
  }
  ~squatter() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool Listening() const { return fd_ >= 0; }
  int BindErrno() const { return bindErrno_; }
  std::string Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval bound{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      char buf[4096];
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n > 0) {
        std::lock_guard lock(mu_);
        received_.append(buf, static_cast<size_t>(n));
      }
      const std::string page =
          "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<p>Squatter's page</p>";
      ::send(c, page.data(), page.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  const int fd_;
  int bindErrno_ = 0;
  mutable std::mutex mu_;
  std::string received_;  // guarded by mu_
  std::jthread thread_;
};

bool hasIpv6Loopback() {
  squatter probe(AF_INET6, 0);
  return probe.Listening();
}

constexpr const char* kChromium = "/usr/bin/chromium";

// Opens url in Debian's Chromium, headless, as the user's browser would (it tries ::1 first for
// "localhost"), and answers the page it showed; empty when it showed none within 60 s. Names other
// than localhost resolve to nothing, so the page's web font cannot hold the load up.
std::string openInChromium(const std::string& url, const std::string& dir) {
  fs::create_directories(dir);
  const std::string dom = dir + "/dom.html";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, dom.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (dir + "/chromium.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its helpers end with it
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> args = {kChromium, "--headless=new", "--no-sandbox", "--disable-gpu",
                                   "--no-first-run", "--user-data-dir=" + dir + "/profile",
                                   "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost",
                                   "--dump-dom", url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string home = "HOME=" + dir;
  char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), home.data(), nullptr};
  pid_t pid = -1;
  const int err = posix_spawn(&pid, kChromium, &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return "";
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
  ::kill(-pid, SIGKILL);
  if (!ended) ::waitpid(pid, &status, 0);
  return readAll(dom);
}

// Another local process tries to take the sign-in link on the loopback address the agent did not
// listen on, where Chromium goes first for "localhost": it cannot listen on the link's port on
// either address, and the user's browser (headless Chromium) reaches the agent and signs in.
TEST_F(SignInTest, NoOtherProcessCanTakeTheLinkOnEitherLoopbackAddress) {
  Agent agent(signInEnv(), stderr_);
  ASSERT_TRUE(agent.started());
  const std::string link = service_->WaitForLink();
  ASSERT_FALSE(link.empty()) << readAll(stderr_);
  const int port = std::stoi(link.substr(std::string("http://localhost:").size()));

  std::vector<std::unique_ptr<squatter>> squatters;
  squatters.push_back(std::make_unique<squatter>(AF_INET, port));
  if (hasIpv6Loopback()) squatters.push_back(std::make_unique<squatter>(AF_INET6, port));
  for (const auto& sq : squatters) {
    EXPECT_FALSE(sq->Listening()) << "another process listens on the link's port";
    EXPECT_EQ(sq->BindErrno(), EADDRINUSE);
  }
  // Answered from either address.
  for (const char* address : {"127.0.0.1", "::1"}) {
    if (std::string(address) == "::1" && squatters.size() < 2) continue;
    httplib::Client client(address, port);
    client.set_connection_timeout(5s);
    auto res = client.Get("/health", {{"Host", "localhost:" + std::to_string(port)}});
    ASSERT_TRUE(res) << address;
    EXPECT_EQ(res->status, 200) << address;
  }

  if (::access(kChromium, X_OK) != 0) {
    GTEST_SKIP() << "Debian's chromium is not installed (scripts/setup.sh installs it): the "
                    "browser's part of this test is skipped";
  }
  const std::string page = openInChromium(link + "&oobCode=" + kCode, root_ + "/chromium");
  EXPECT_THAT(page, ::testing::HasSubstr("Login Success"))
      << readAll(root_ + "/chromium/chromium.log").substr(0, 3000);
  EXPECT_EQ(service_->ExchangedCode(), kCode);
  for (const auto& sq : squatters) EXPECT_EQ(sq->Received(), "");
  ASSERT_TRUE(eventually([&] {
    return readAll(stderr_).find("Authentication successful via OOB code") != std::string::npos;
  })) << readAll(stderr_);
  agent.signal(SIGTERM);
  expectCleanExitWithin5s(agent);
}

// Ends the agent, if it still runs, before the browsers' futures declared ahead of it are waited
// for: a failing check then ends the test in seconds rather than after the browsers' time-outs.
struct endAgentFirst {
  Agent& agent;
  ~endAgentFirst() {
    if (!agent.poll()) agent.signal(SIGKILL);
  }
};

// A scene with two Login clicks: 1.5 s in, and again at second_ms.
std::string twoSignInsScene(const std::string& cert, int second_ms) {
  return R"({
      "windows": [],
      "dialogs": [{"button": "Continue", "text": "user@example.com"}, {"button": "OK"},
                  {"button": "Continue", "text": "user@example.com"}, {"button": "OK"}],
      "trusted_ca_file": ")" + cert + R"(",
      "timeline": [{"at_ms": 1500, "do": "menu", "item": "Login"},
                   {"at_ms": )" + std::to_string(second_ms) + R"(, "do": "menu", "item": "Login"}]
    })";
}

// While the code exchange of a first sign-in stalls on the identity service, the callback server
// goes on serving: /health is answered at once, a second sign-in's link is answered with
// "Login Success", and the user ends signed in. The agent then quits within 5 s.
TEST_F(SignInTest, ServesHealthAndASecondSignInWhileAnExchangeStalls) {
  service_->HoldExchangesOf("oob-code-first");
  std::vector<std::string> env = sceneEnv(twoSignInsScene(cert_.Cert, 8000));
  env.push_back("https_proxy=http://127.0.0.1:" + std::to_string(proxy_->Port()));
  Agent agent(env, stderr_);
  ASSERT_TRUE(agent.started());
  std::future<int> stalled, health, fresh;
  const endAgentFirst end{agent};
  const std::string first = service_->WaitForLink();
  ASSERT_FALSE(first.empty()) << readAll(stderr_);
  const int port = std::stoi(first.substr(std::string("http://localhost:").size()));
  stalled = follow(first, "oob-code-first");
  ASSERT_TRUE(service_->WaitForHeldExchange()) << readAll(stderr_);

  health = std::async(std::launch::async, [port] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30s);
    auto res = client.Get("/health", {{"Host", "localhost:" + std::to_string(port)}});
    return res ? res->status : -1;
  });
  ASSERT_EQ(health.wait_for(5s), std::future_status::ready) << "/health waited on the exchange";
  EXPECT_EQ(health.get(), 200);

  const std::string second = service_->WaitForLinkOtherThan(first);
  ASSERT_FALSE(second.empty()) << readAll(stderr_);
  EXPECT_EQ(stalled.wait_for(0s), std::future_status::timeout) << "the first exchange ended";
  fresh = follow(second, "oob-code-second");
  ASSERT_EQ(fresh.wait_for(5s), std::future_status::ready) << "the second link waited";
  EXPECT_EQ(fresh.get(), 200);
  ASSERT_TRUE(eventually([&] {
    return readAll(stderr_).find("Authentication successful via OOB code") != std::string::npos;
  })) << readAll(stderr_);
  EXPECT_EQ(service_->Exchanges(), 2);

  agent.signal(SIGTERM);
  expectCleanExitWithin5s(agent);
  ASSERT_EQ(stalled.wait_for(10s), std::future_status::ready);
  const std::string console = readAll(stderr_);
  EXPECT_EQ(console.find("Rejected callback request"), std::string::npos) << console;
}

// The user reloads the link while its code exchange is slow: both pages say "Login Success", the
// code is exchanged once, and no request of the genuine link is refused.
TEST_F(SignInTest, ReloadDuringASlowExchangeShowsTheSamePage) {
  service_->HoldExchanges();
  Agent agent(signInEnv(), stderr_);
  ASSERT_TRUE(agent.started());
  std::future<int> first, reload;
  const endAgentFirst end{agent};
  const std::string link = service_->WaitForLink();
  ASSERT_FALSE(link.empty()) << readAll(stderr_);
  first = follow(link, kCode);
  ASSERT_TRUE(service_->WaitForHeldExchange()) << readAll(stderr_);
  reload = follow(link, kCode);
  std::this_thread::sleep_for(500ms);  // the reload reaches the agent while the exchange stalls
  service_->Release();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(reload.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(reload.get(), 200);
  ASSERT_TRUE(eventually([&] {
    return readAll(stderr_).find("Authentication successful via OOB code") != std::string::npos;
  })) << readAll(stderr_);
  EXPECT_EQ(service_->Exchanges(), 1);
  agent.signal(SIGTERM);
  expectCleanExitWithin5s(agent);
  const std::string console = readAll(stderr_);
  EXPECT_EQ(console.find("wrong state"), std::string::npos) << console;
  EXPECT_EQ(console.find("Rejected callback request"), std::string::npos) << console;
}

}  // namespace
