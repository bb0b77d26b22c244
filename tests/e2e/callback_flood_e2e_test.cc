// Local peers against the callback server of a pending sign-in, on the agent binary: peers that
// send malformed requests while the server stops, more idle connections than it takes at once, and
// a flood of forged callbacks. The agent neither crashes, nor keeps the browser out, nor fills its
// log. The stand-in services are those of signin_stand_in.h.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <memory>
#include <regex>

#include <gmock/gmock.h>

#include "agent_harness.h"
#include "signin_stand_in.h"

namespace {

using namespace ovel::e2e;
using ovel::sync::testing::ServerCertificate;

constexpr const char* kCode = "oob-code-51d7a2";

// One agent with a sign-in pending, in a folder of its own with its own stand-in services, so that
// several can run side by side.
class pendingSignIn {
 public:
  pendingSignIn(const ServerCertificate& cert, const std::string& idToken) {
    char tmpl[] = "/tmp/callback_flood_e2e.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("cannot make a test folder");
    root_ = tmpl;
    fs::create_directory(root_ + "/out");
    service_ = std::make_unique<signInService>(cert, idToken);
    proxy_ = std::make_unique<connectProxy>(service_->Port());
    std::ofstream(root_ + "/scene.json") << signInScene(cert.Cert);
    agent_ = std::make_unique<Agent>(
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + root_,
                                 "OVEL_OUTPUT_BASE_DIR=" + root_ + "/out",
                                 "OVEL_SIM_SCENARIO=" + root_ + "/scene.json",
                                 "https_proxy=http://127.0.0.1:" + std::to_string(proxy_->Port())},
        consolePath());
  }
  ~pendingSignIn() {
    agent_.reset();
    proxy_.reset();
    service_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The mailed link (up to 15 s); empty when none came.
  std::string WaitForLink() {
    if (link_.empty() && agent_->started()) link_ = service_->WaitForLink();
    return link_;
  }
  int Port() const { return std::stoi(link_.substr(std::string("http://localhost:").size())); }
  Agent& agent() { return *agent_; }
  signInService& service() { return *service_; }
  std::string Console() const { return readAll(consolePath()); }
  // The text of every log file the agent wrote.
  std::string LogFiles() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root_ + "/out/Logs", ec)) {
      if (e.is_regular_file()) all += readAll(e.path().string());
    }
    return all;
  }
  bool ConsoleHas(const std::string& text) const {
    return Console().find(text) != std::string::npos;
  }
  // The console's last lines, for a failure message.
  std::string ConsoleTail() const {
    const std::string all = Console();
    return all.size() <= 1500 ? all : "..." + all.substr(all.size() - 1500);
  }
  // What ended the agent, if it has ended: "" while it runs.
  std::string Ended() {
    const std::optional<int> st = agent_->poll();
    if (!st) return "";
    if (!WIFEXITED(*st)) return "ended by signal " + std::to_string(WTERMSIG(*st));
    return "ended with status " + std::to_string(WEXITSTATUS(*st));
  }
  // SIGTERM or the like already sent: empty when the agent ended by itself within 5 s with status
  // 0, else what it did instead.
  std::string EndsCleanlyWithin5s() {
    if (!eventually([&] { return agent_->poll().has_value(); }, 5s)) {
      return "still running 5 s after the exit was asked for";
    }
    const std::string ended = Ended();
    return ended == "ended with status 0" ? "" : ended;
  }

 private:
  std::string consolePath() const { return root_ + "/stderr.txt"; }

  std::string root_;
  std::string link_;
  std::unique_ptr<signInService> service_;
  std::unique_ptr<connectProxy> proxy_;
  std::unique_ptr<Agent> agent_;
};

// Peers that keep sending malformed request lines, which the HTTP daemon answers with error replies
// of its own, until they are destroyed.
class malformedPeers {
 public:
  malformedPeers(int port, int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([port, i](std::stop_token stop) {
        const std::string requests[] = {"GET /x\r\n\r\n", "GET /x HTTP/1.1\r\n\r\n"};
        for (size_t k = static_cast<size_t>(i); !stop.stop_requested(); ++k) {
          const int fd = connectLoopback(port);
          if (fd < 0) {
            std::this_thread::sleep_for(1ms);
            continue;
          }
          const std::string& r = requests[k % std::size(requests)];
          ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
          if (k % 2 == 0) {  // every other request waits for its reply
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 50);
          }
          ::close(fd);
        }
      });
    }
  }

 private:
  std::vector<std::jthread> threads_;
};

class CallbackFloodTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/callback_flood_certs.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    certDir_ = new std::string(tmpl);
    cert_ = new ServerCertificate(
        ovel::sync::testing::LoopbackHttpsServer::MakeCertificate(*certDir_, signInHosts()));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*certDir_);
    delete cert_;
    delete certDir_;
  }
  static std::unique_ptr<pendingSignIn> newSignIn() {
    return std::make_unique<pendingSignIn>(
        *cert_, identityToken(json{{"email", "user@example.com"}}, "signature-7f3a"));
  }

  static std::string* certDir_;
  static ServerCertificate* cert_;
};
std::string* CallbackFloodTest::certDir_ = nullptr;
ServerCertificate* CallbackFloodTest::cert_ = nullptr;

// Runs `runs` copies of one agent run, `together` at a time, each on a thread of its own; answers
// what each run found wrong (empty: nothing).
std::vector<std::string> runSideBySide(int runs, int together,
                                       const std::function<std::string(int)>& run) {
  std::vector<std::string> found(static_cast<size_t>(runs));
  for (int first = 0; first < runs; first += together) {
    std::vector<std::jthread> batch;
    for (int i = first; i < std::min(runs, first + together); ++i) {
      batch.emplace_back([&found, &run, i] { found[static_cast<size_t>(i)] = run(i); });
    }
  }
  return found;
}

// The sign-in completes, and with it the callback server stops, while peers keep sending malformed
// requests. The agent survives the stop, and ends cleanly on SIGTERM.
TEST_F(CallbackFloodTest, MalformedRequestsWhileTheSignInCompletes) {
  const std::vector<std::string> found = runSideBySide(10, 5, [](int) -> std::string {
    auto s = newSignIn();
    const std::string link = s->WaitForLink();
    if (link.empty()) return "no link mailed: " + s->ConsoleTail();
    {
      malformedPeers peers(s->Port(), 2);
      std::this_thread::sleep_for(300ms);  // the peers are at it
      std::future<int> browser = follow(link, kCode);
      if (browser.wait_for(10s) != std::future_status::ready) return "the link got no answer";
      if (const int status = browser.get(); status != 200) {
        return "the link answered " + std::to_string(status);
      }
      eventually([&] { return s->ConsoleHas("Auth server stopped") || !s->Ended().empty(); });
      std::this_thread::sleep_for(200ms);  // still at it after the stop
    }
    if (const std::string ended = s->Ended(); !ended.empty()) {
      return "after the sign-in, the agent " + ended + ":\n" + s->ConsoleTail();
    }
    if (!s->ConsoleHas("Auth server stopped")) return "no stop of the server: " + s->ConsoleTail();
    if (!s->ConsoleHas("Authentication successful via OOB code")) return "no sign-in";
    s->agent().signal(SIGTERM);
    if (std::string wrong = s->EndsCleanlyWithin5s(); !wrong.empty()) {
      return "on SIGTERM, the agent " + wrong + ":\n" + s->ConsoleTail();
    }
    return "";
  });
  for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i], "") << "run " << i;
}

// The agent gets SIGTERM with a sign-in pending while peers keep sending malformed requests: it
// stops the callback server on its way out and ends by itself, with status 0, within 5 s.
TEST_F(CallbackFloodTest, MalformedRequestsWhileTheAgentIsTerminated) {
  const std::vector<std::string> found = runSideBySide(10, 5, [](int) -> std::string {
    auto s = newSignIn();
    if (s->WaitForLink().empty()) return "no link mailed: " + s->ConsoleTail();
    malformedPeers peers(s->Port(), 2);
    std::this_thread::sleep_for(300ms);  // the peers are at it
    s->agent().signal(SIGTERM);
    if (std::string wrong = s->EndsCleanlyWithin5s(); !wrong.empty()) {
      return "on SIGTERM, the agent " + wrong + ":\n" + s->ConsoleTail();
    }
    if (!s->ConsoleHas("Auth server stopped")) return "no stop of the server: " + s->ConsoleTail();
    return "";
  });
  for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i], "") << "run " << i;
}

// Lets this process hold at least n descriptors; false when the system allows fewer.
bool allowDescriptors(rlim_t n) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= n) return true;
  if (limit.rlim_max < n) return false;
  limit.rlim_cur = n;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// 1,500 idle connections, far more than the server takes at once, stand between the browser and
// the pending sign-in: the link is still answered within 5 s, and signs the user in.
TEST_F(CallbackFloodTest, RealLinkGetsThroughFifteenHundredIdleConnections) {
  ASSERT_TRUE(allowDescriptors(4096));
  auto s = newSignIn();
  const std::string link = s->WaitForLink();
  ASSERT_FALSE(link.empty()) << s->ConsoleTail();

  // Connects begun all at once; those the kernel does not queue yet go on trying by themselves.
  std::vector<int> idle;
  for (int i = 0; i < 1500; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(s->Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // More are in place than the server takes at once (up to 15 s).
  eventually([&] {
    std::vector<pollfd> waits;
    for (int fd : idle) waits.push_back({fd, POLLOUT, 0});
    ::poll(waits.data(), waits.size(), 0);
    return std::count_if(waits.begin(), waits.end(),
                         [](const pollfd& p) { return (p.revents & POLLOUT) != 0; }) >= 300;
  }, 15s);

  std::future<int> browser = follow(link, kCode);
  ASSERT_EQ(browser.wait_for(5s), std::future_status::ready) << "the link waited behind the flood";
  EXPECT_EQ(browser.get(), 200);
  EXPECT_EQ(s->service().ExchangedCode(), kCode);
  EXPECT_TRUE(eventually([&] { return s->ConsoleHas("Authentication successful via OOB code"); }))
      << s->ConsoleTail();
  for (int fd : idle) ::close(fd);
  s->agent().signal(SIGTERM);
  EXPECT_EQ(s->EndsCleanlyWithin5s(), "") << s->ConsoleTail();
}

// The warnings a log text holds for refused callbacks, and the refusals they stand for together.
std::pair<int, uint64_t> refusalLines(const std::string& text) {
  static const std::regex count(R"re("count":([0-9]+))re");
  std::pair<int, uint64_t> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("Rejected callback request") == std::string::npos) continue;
    ++out.first;
    std::smatch m;
    if (std::regex_search(line, m, count)) out.second += std::stoull(m[1]);
  }
  return out;
}

// For 10 s, peers send forged callbacks as fast as the agent answers them. The log gets at most a
// line a second for them, and those lines account for every refusal, exactly: each peer finishes
// the request it began, and the agent's last count is written before its log file closes.
TEST_F(CallbackFloodTest, TenSecondsOfForgedCallbacksWriteAtMostALineASecond) {
  auto s = newSignIn();
  const std::string link = s->WaitForLink();
  ASSERT_FALSE(link.empty()) << s->ConsoleTail();
  const int port = s->Port();
  ASSERT_TRUE(eventually([&] { return s->ConsoleHas("Authentication link has been sent"); }))
      << s->ConsoleTail();
  const size_t consoleBefore = s->Console().size();

  std::atomic<uint64_t> refused{0};
  {
    std::vector<std::jthread> peers;
    for (int i = 0; i < 2; ++i) {
      peers.emplace_back([port, &refused](std::stop_token stop) {
        const std::string request = "GET /callback?state=forged&oobCode=planted HTTP/1.1\r\nHost: "
                                    "localhost:" + std::to_string(port) + "\r\n\r\n";
        while (!stop.stop_requested()) {
          const int fd = connectLoopback(port);
          if (fd < 0) continue;
          timeval bound{5, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
          ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
          // The whole status line, however the reply is cut up on its way.
          std::string reply;
          char buf[256];
          for (ssize_t n; reply.find("\r\n") == std::string::npos &&
                          (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
            reply.append(buf, static_cast<size_t>(n));
          }
          if (reply.rfind("HTTP/1.1 400", 0) == 0) ++refused;
          ::close(fd);
        }
      });
    }
    std::this_thread::sleep_for(10s);
  }
  ASSERT_GT(refused.load(), 1000u) << "the flood did not get going";

  s->agent().signal(SIGTERM);
  ASSERT_EQ(s->EndsCleanlyWithin5s(), "") << s->ConsoleTail();
  // One line at once, one a second after (10 s: 10 more at most) and what the stop still counted.
  const auto [fileLines, fileCount] = refusalLines(s->LogFiles());
  EXPECT_GE(fileLines, 1);
  EXPECT_LE(fileLines, 12);
  EXPECT_EQ(fileCount, refused.load());
  const std::string console = s->Console().substr(consoleBefore);
  EXPECT_LE(std::count(console.begin(), console.end(), '\n'), 40) << s->ConsoleTail();
  EXPECT_EQ(console.find("planted"), std::string::npos);
}

}  // namespace
