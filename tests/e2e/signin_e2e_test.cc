// A real e-mail-link sign-in on the agent binary. The sign-in and token services are a loopback
// HTTPS stand-in with a certificate for the product's own hosts, trusted through the scene and
// reached through https_proxy (a CONNECT tunnel in this test), so the product's addresses stay as
// built. The test plays the user's browser: it follows the link the service was asked to mail.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>

#include <gmock/gmock.h>
#include <httplib.h>

#include "agent_harness.h"
#include "sync/loopback_https_server.h"

namespace {

using namespace ovel::e2e;

// The host of an https address ("https://host[:port]/path").
std::string hostOf(const std::string& url) {
  std::string rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find('/'));
  return rest.substr(0, rest.find(':'));
}

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An HTTP CONNECT proxy on 127.0.0.1 that tunnels every request to one loopback port, whatever
// host it names. Each tunnel ends when either side closes, or with the proxy.
class connectProxy {
 public:
  explicit connectProxy(int target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &n) != 0) {
      throw std::runtime_error("cannot start the proxy");
    }
    port_ = ntohs(addr.sin_port);
    accept_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
  }
  ~connectProxy() {
    accept_.request_stop();
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& t : tunnels_) t.request_stop();
    tunnels_.clear();  // joins
    ::close(listener_);
  }
  int Port() const { return port_; }
  std::vector<std::string> Hosts() const {
    std::lock_guard lock(mu_);
    return hosts_;
  }

 private:
  void acceptLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mu_);
      tunnels_.emplace_back([this, client](std::stop_token s) { tunnel(client, s); });
    }
  }
  void tunnel(int client, std::stop_token stop) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      pollfd p{client, POLLIN, 0};
      if (stop.stop_requested() || ::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const int server = head.rfind("CONNECT ", 0) == 0 ? connectLoopback(target_) : -1;
    if (server < 0) {
      ::close(client);
      return;
    }
    {
      std::lock_guard lock(mu_);
      hosts_.push_back(head.substr(8, head.find(' ', 8) - 8));
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stop.stop_requested()) {
      if (::poll(p, 2, 100) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        done = n <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n;
      }
      if (done) break;
    }
    ::close(server);
    ::close(client);
  }

  const int target_;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> hosts_;       // guarded by mu_: the hosts the agent asked for
  std::vector<std::jthread> tunnels_;    // guarded by mu_
  std::jthread accept_;
};

// The sign-in endpoint, Identity Toolkit and the Secure Token API in one loopback HTTPS server.
// Records the callback address of each sign-in mail; can hold code exchanges until released.
class signInService {
 public:
  signInService(const ovel::sync::testing::ServerCertificate& cert, std::string id_token)
      : id_token_(std::move(id_token)) {
    http_ = std::make_unique<httplib::SSLServer>(cert.Cert.c_str(), cert.Key.c_str());
    http_->new_task_queue = [] { return new httplib::ThreadPool(4); };
    http_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      answer(req, res);
    });
    port_ = http_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the sign-in service");
    serve_ = std::jthread([this] {
      http_->listen_after_bind();
      served_ = true;
    });
  }
  ~signInService() {
    Release();
    while (!served_) {
      http_->stop();
      std::this_thread::sleep_for(2ms);
    }
  }
  int Port() const { return port_; }
  void HoldExchanges() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // The callback address the latest sign-in mail carried, once one came (up to 15 s).
  std::string WaitForLink() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 15s, [this] { return !link_.empty(); });
    return link_;
  }
  bool WaitForHeldExchange() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 15s, [this] { return held_ > 0; });
  }
  std::vector<std::string> Paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }
  std::string ExchangedCode() const {
    std::lock_guard lock(mu_);
    return code_;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    paths_.push_back(req.path);
    const json body = json::parse(req.body, nullptr, false);
    if (req.path == "/email") {
      link_ = body.is_object() ? body.value("continue_url", "") : "";
      cv_.notify_all();
      res.set_content("{}", "application/json");
    } else if (req.path == "/v1/accounts:signInWithEmailLink") {
      code_ = body.is_object() ? body.value("oobCode", "") : "";
      ++held_;
      cv_.notify_all();
      // A token service that does not answer, for at most 30 s.
      cv_.wait_for(lock, 30s, [this] { return !hold_; });
      json reply = {{"idToken", id_token_}, {"refreshToken", kRefreshToken},
                    {"expiresIn", "3600"}, {"email", "user@example.com"}};
      res.set_content(reply.dump(), "application/json");
    } else {
      res.status = 404;
    }
  }

 public:
  static constexpr const char* kRefreshToken = "refresh-5ecret-9d1f";

 private:
  const std::string id_token_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;                 // guarded by mu_
  int held_ = 0;                      // guarded by mu_
  std::string link_, code_;           // guarded by mu_
  std::vector<std::string> paths_;    // guarded by mu_
  std::unique_ptr<httplib::SSLServer> http_;
  int port_ = 0;
  std::atomic<bool> served_{false};
  std::jthread serve_;
};

// The browser: follows the link with the one-time code added.
std::future<int> follow(const std::string& link, const std::string& code) {
  return std::async(std::launch::async, [link, code] {
    const std::string prefix = "http://localhost:";
    const int port = std::stoi(link.substr(prefix.size()));
    httplib::Client browser("127.0.0.1", port);
    browser.set_connection_timeout(5s);
    browser.set_read_timeout(30s);
    const std::string path = link.substr(link.find("/callback")) + "&oobCode=" + code;
    auto res = browser.Get(path, {{"Host", "localhost:" + std::to_string(port)}});
    return res ? res->status : -1;
  });
}

class SignInTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ASSERT_TRUE(fs::create_directory(root_ + "/certs"));
    const std::string hosts = "DNS:" + hostOf(OVEL_SIGNIN_URL) +
                              ",DNS:identitytoolkit.googleapis.com,DNS:securetoken.googleapis.com";
    cert_ = ovel::sync::testing::LoopbackHttpsServer::MakeCertificate(root_ + "/certs", hosts);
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
    std::vector<std::string> e = sceneEnv(R"({
      "windows": [],
      "dialogs": [{"button": "Continue", "text": "user@example.com"}, {"button": "OK"}],
      "trusted_ca_file": ")" + cert_.Cert + R"(",
      "timeline": [{"at_ms": 1500, "do": "menu", "item": "Login"})" + more_timeline + R"(]
    })");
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
