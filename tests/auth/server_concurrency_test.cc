#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "auth/server.h"
#include "auth_test_support.h"
#include "support/gate.h"

namespace ovel::auth {
namespace {

using ::testing::HasSubstr;
using testing::CallbackPath;
using testing::LogLines;
using testing::LoopbackClient;
using testing::PortOf;
using testing::Refused;

// Holds a callback until released, its context is cancelled, or 10 s have passed.
class gate : public ::ovel::testing::Gate {
 public:
  base::Error Enter(const base::Context& ctx) {
    uint64_t id = ctx.OnDone([this] { Release(); });
    Gate::Enter();
    ctx.RemoveOnDone(id);
    return ctx.Err();
  }
};

// A plain TCP connection to 127.0.0.1:port that the test drives byte by byte; -1 on failure.
int connectRaw(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(CallbackServerShutdownTest, StopFromInsideTheCallbackStillAnswersThenCloses) {
  LogLines log;
  std::shared_ptr<server> s;
  s = NewServer(log.Logger(), [&s](const base::Context&, std::string_view) {
    s->Stop();  // as the authenticator does after every callback
    return base::Error();
  });
  base::Result<std::string> address = s->Start();
  ASSERT_TRUE(address.ok());
  int port = PortOf(*address);

  auto client = LoopbackClient(port);
  httplib::Result res = client->Get(CallbackPath(*address, "oobCode=x"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr("Login Success"));

  ASSERT_TRUE(s->WaitForShutdowns(std::chrono::seconds(10)));
  EXPECT_TRUE(Refused(port));
  EXPECT_EQ(log.Count("\"Auth server stopped\""), 1);
  EXPECT_EQ(log.Count("Failed to shutdown auth server gracefully"), 0);

  base::Result<std::string> again = s->Start();
  ASSERT_TRUE(again.ok());
  auto next = LoopbackClient(PortOf(*again));
  httplib::Result health = next->Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  s->Stop();
  ASSERT_TRUE(s->WaitForShutdowns(std::chrono::seconds(10)));
}

// A Start right after a Stop listens anew, even while the old listener is still shutting down:
// the link it hands out works, and the old one is dead.
TEST(CallbackServerShutdownTest, StartRightAfterStopListensAnew) {
  LogLines log;
  gate g;
  auto s = NewServer(log.Logger(), [&g](const base::Context& ctx, std::string_view code) {
    if (code == "held") return g.Enter(ctx);
    return base::Error();
  }, ServerOptions{.ShutdownGrace = std::chrono::seconds(10)});
  base::Result<std::string> address = s->Start();
  ASSERT_TRUE(address.ok());

  std::jthread browser([a = *address] { LoopbackClient(PortOf(a))->Get(CallbackPath(a, "oobCode=held")); });
  ASSERT_TRUE(g.WaitEntered());
  s->Stop();
  // The request in progress holds the old shutdown open; the new Start does not wait for it.
  base::Result<std::string> next = s->Start();
  ASSERT_TRUE(next.ok());
  EXPECT_NE(PortOf(*next), PortOf(*address));
  EXPECT_NE(testing::StateOf(*next), testing::StateOf(*address));
  EXPECT_EQ(log.Count("\"Auth server started\""), 2);
  httplib::Result res = LoopbackClient(PortOf(*next))->Get(CallbackPath(*next, "oobCode=fresh"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  g.Release();
  browser.join();
  s->Stop();
  ASSERT_TRUE(s->WaitForShutdowns(std::chrono::seconds(10)));
  EXPECT_TRUE(Refused(PortOf(*address)));
  EXPECT_EQ(log.Count("Failed to shutdown auth server gracefully"), 0);
}

// A peer that sends its request head a byte at a time, for at most `bytes` bytes, until the server
// closes the connection. Closed() tells whether and when the server did.
class trickler {
 public:
  trickler(int port, std::chrono::milliseconds every, int bytes) : fd_(connectRaw(port)) {
    thread_ = std::jthread([this, every, bytes](std::stop_token stop) {
      const std::string head = "GET /callback HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
      const auto begun = std::chrono::steady_clock::now();
      for (int i = 0; i < bytes && fd_ >= 0 && !stop.stop_requested(); ++i) {
        const char c = i < static_cast<int>(head.size()) ? head[i] : 'a';
        char byte;
        if (::send(fd_, &c, 1, MSG_NOSIGNAL) != 1 || ::recv(fd_, &byte, 1, MSG_DONTWAIT) == 0) {
          closedAfter_ = std::chrono::steady_clock::now() - begun;
          return;
        }
        std::this_thread::sleep_for(every);
      }
    });
  }
  ~trickler() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connected() const { return fd_ >= 0; }
  // How long the server took to close the connection; absent while it is open.
  std::optional<std::chrono::steady_clock::duration> ClosedAfter() {
    if (thread_.joinable()) thread_.join();
    return closedAfter_;
  }

 private:
  const int fd_;
  std::optional<std::chrono::steady_clock::duration> closedAfter_;
  std::jthread thread_;  // last: joined before what it touches goes away
};

// A peer still sending its head holds no request in progress: the stop closes it at once rather
// than letting it hold the stop (and the agent's exit) open.
TEST(CallbackServerShutdownTest, PeerStillSendingItsHeadDoesNotHoldTheStop) {
  LogLines log;
  auto s = NewServer(log.Logger(), nullptr,
                     ServerOptions{.HeadTimeout = std::chrono::seconds(30),
                                   .ShutdownGrace = std::chrono::seconds(30)});
  base::Result<std::string> address = s->Start();
  ASSERT_TRUE(address.ok());
  trickler peer(PortOf(*address), std::chrono::milliseconds(50), 400);
  ASSERT_TRUE(peer.Connected());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the trickle is under way

  s->Stop();
  EXPECT_TRUE(s->WaitForShutdowns(std::chrono::seconds(5)));
  EXPECT_EQ(log.Count("Failed to shutdown auth server gracefully"), 0);
  EXPECT_TRUE(peer.ClosedAfter().has_value());
}

TEST(CallbackServerShutdownTest, RequestPastTheGraceIsCancelledAndDropped) {
  LogLines log;
  gate g;
  std::atomic<bool> cancelled{false};
  auto s = NewServer(log.Logger(), [&](const base::Context& ctx, std::string_view) {
    base::Error err = g.Enter(ctx);
    cancelled = ctx.Done();
    return err;
  }, ServerOptions{.ShutdownGrace = std::chrono::milliseconds(200)});
  base::Result<std::string> address = s->Start();
  ASSERT_TRUE(address.ok());
  int port = PortOf(*address);

  std::jthread browser([a = *address] { LoopbackClient(PortOf(a))->Get(CallbackPath(a, "oobCode=x")); });
  ASSERT_TRUE(g.WaitEntered());
  s->Stop();
  ASSERT_TRUE(s->WaitForShutdowns(std::chrono::seconds(10)));
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(log.Count("\"Failed to shutdown auth server gracefully\""), 1);
  EXPECT_EQ(log.Count("\"Auth server stopped\""), 1);
  EXPECT_TRUE(Refused(port));
}

// A code exchange that takes longer than the idle limit still gets its page to the browser: the
// connection is busy, not idle, while the callback runs.
TEST(CallbackServerShutdownTest, SlowExchangeStillAnswersThePage) {
  LogLines log;
  auto s = NewServer(log.Logger(), [](const base::Context&, std::string_view) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return base::Error();
  }, ServerOptions{.IdleTimeout = std::chrono::seconds(1)});
  base::Result<std::string> address = s->Start();
  ASSERT_TRUE(address.ok());
  httplib::Result res = LoopbackClient(PortOf(*address))->Get(CallbackPath(*address, "oobCode=x"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr("Login Success"));
  s->Stop();
  EXPECT_TRUE(s->WaitForShutdowns(std::chrono::seconds(10)));
}

TEST(CallbackServerShutdownTest, IdleKeepAliveConnectionDoesNotHoldTheShutdown) {
  LogLines log;
  auto s = NewServer(log.Logger(), [](const base::Context&, std::string_view) {
    return base::Error();
  });
  base::Result<std::string> address = s->Start();
  ASSERT_TRUE(address.ok());
  auto client = LoopbackClient(PortOf(*address));
  client->set_keep_alive(true);
  ASSERT_TRUE(client->Get(CallbackPath(*address, "oobCode=x")));

  s->Stop();
  ASSERT_TRUE(s->WaitForShutdowns(std::chrono::seconds(10)));
  EXPECT_EQ(log.Count("Failed to shutdown auth server gracefully"), 0);
}

TEST(CallbackServerShutdownTest, ConnectionThatSendsNothingDoesNotKeepTheServerAlive) {
  LogLines log;
  auto s = NewServer(log.Logger(), nullptr,
                     ServerOptions{.IdleTimeout = std::chrono::seconds(1),
                                   .ShutdownGrace = std::chrono::seconds(30)});
  base::Result<std::string> address = s->Start();
  ASSERT_TRUE(address.ok());
  int port = PortOf(*address);
  // A browser's speculative connection: opened, never used.
  const int fd = connectRaw(port);
  ASSERT_GE(fd, 0);
  // Connections are accepted in order: once this one is answered, the idle one is being served.
  ASSERT_TRUE(LoopbackClient(port)->Get("/health"));

  s->Stop();
  // Ended by the idle limit, long before the grace period would have run out.
  EXPECT_TRUE(s->WaitForShutdowns(std::chrono::seconds(15)));
  EXPECT_EQ(log.Count("Failed to shutdown auth server gracefully"), 0);
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the server closed the idle connection";
  ::close(fd);
}

TEST(CallbackServerShutdownTest, DestroyingAServerThatStillListensJoinsEverything) {
  LogLines log;
  auto s = NewServer(log.Logger(), nullptr);
  ASSERT_TRUE(s->Start().ok());
  s->Stop();
  s->Stop();
  s.reset();
  EXPECT_GE(log.Count("\"Auth server stopped\""), 2);
}

// A connection that has not delivered a complete head within the limit is closed, however slowly
// it keeps sending.
TEST(CallbackServerHostilePeersTest, IncompleteHeadIsClosedAfterTheHeadLimit) {
  LogLines log;
  auto s = NewServer(log.Logger(), nullptr,
                     ServerOptions{.HeadTimeout = std::chrono::milliseconds(500),
                                   .IdleTimeout = std::chrono::seconds(30)});
  base::Result<std::string> address = s->Start();
  ASSERT_TRUE(address.ok());
  trickler peer(PortOf(*address), std::chrono::milliseconds(50), 200);  // 10 s at most
  ASSERT_TRUE(peer.Connected());
  std::optional<std::chrono::steady_clock::duration> closed = peer.ClosedAfter();
  ASSERT_TRUE(closed.has_value()) << "the trickling peer was never closed";
  EXPECT_LT(*closed, std::chrono::seconds(5));
  s->Stop();
  EXPECT_TRUE(s->WaitForShutdowns(std::chrono::seconds(10)));
}

// Local processes cannot starve the sign-in link: while 8 peers trickle a byte a second and 100
// more sit idle, the browser's request is answered within 5 s.
TEST(CallbackServerHostilePeersTest, RealLinkIsAnsweredWhilePeersTrickleAndSitIdle) {
  LogLines log;
  testing::recordingCallback callback;
  auto s = NewServer(log.Logger(), [&](const base::Context& ctx, std::string_view code) {
    return callback(ctx, code);
  });
  base::Result<std::string> address = s->Start();
  ASSERT_TRUE(address.ok());
  const int port = PortOf(*address);

  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    const int fd = connectRaw(port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::vector<std::unique_ptr<trickler>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<trickler>(port, std::chrono::seconds(1), 15));
    ASSERT_TRUE(slow.back()->Connected());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // every peer is in place

  auto browser = std::async(std::launch::async, [a = *address] {
    auto res = LoopbackClient(PortOf(a))->Get(CallbackPath(a, "oobCode=real"));
    return res ? res->status : -1;
  });
  ASSERT_EQ(browser.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(browser.get(), 200);
  EXPECT_EQ(callback.Codes(), std::vector<std::string>{"real"});

  s->Stop();
  EXPECT_TRUE(s->WaitForShutdowns(std::chrono::seconds(10)));
  for (int fd : idle) ::close(fd);
}

// The resident memory of this process, in bytes; 0 when it cannot be read.
size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

struct floodResult {
  size_t sent = 0;        // bytes the peer got out before the server ended the connection
  std::string response;   // what the server answered, if anything reached the peer
};

// Sends head, then `filler` over and over (up to `limit` bytes), until the server ends the
// connection; every socket call is bounded by 5 s.
floodResult flood(int port, const std::string& head, const std::string& filler, size_t limit) {
  floodResult out;
  const int fd = connectRaw(port);
  if (fd < 0) return out;
  timeval bound{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::string batch = head;
  while (out.sent < limit) {
    while (batch.size() < 256 * 1024) batch += filler;
    const ssize_t n = ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    out.sent += static_cast<size_t>(n);
    batch.erase(0, static_cast<size_t>(n));
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.response.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// However a request is framed, it may hold no more than a small fixed amount of the server's
// memory: a flood of header lines and a chunked body are both cut off long before their end, and
// only the kernel's socket buffers ever held more than 64 KiB of them.
TEST(CallbackServerHostilePeersTest, OversizedRequestsAreRefusedWithoutBeingRead) {
  LogLines log;
  testing::recordingCallback callback;
  auto s = NewServer(log.Logger(), [&](const base::Context& ctx, std::string_view code) {
    return callback(ctx, code);
  });
  base::Result<std::string> address = s->Start();
  ASSERT_TRUE(address.ok());
  const int port = PortOf(*address);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string target = CallbackPath(*address, "oobCode=planted");
  constexpr size_t kMiB = 1024 * 1024;
  struct Case {
    std::string name, head, filler;
    size_t limit;
  } cases[] = {
      {"header lines", "GET " + target + " HTTP/1.1\r\n" + host,
       "X-Flood: " + std::string(100, 'a') + "\r\n", 512 * kMiB},
      {"one long header line", "GET " + target + " HTTP/1.1\r\n" + host + "X-Long: ",
       std::string(4096, 'a'), 512 * kMiB},
      {"chunked body", "POST " + target + " HTTP/1.1\r\n" + host +
                           "Transfer-Encoding: chunked\r\n\r\n",
       "1000\r\n" + std::string(4096, 'b') + "\r\n", 256 * kMiB},
      {"body with a length", "PUT " + target + " HTTP/1.1\r\n" + host +
                                 "Content-Length: 268435456\r\n\r\n",
       std::string(4096, 'c'), 256 * kMiB},
  };
  const size_t before = residentBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    floodResult r = flood(port, c.head, c.filler, c.limit);
    // The kernel's buffers on both ends take a few MiB; the server took next to nothing.
    EXPECT_LT(r.sent, 64 * kMiB);
    if (!r.response.empty()) {
      EXPECT_THAT(r.response, ::testing::StartsWith("HTTP/1.1 4"));
    }
  }
  const size_t after = residentBytes();
  EXPECT_LT(after, before + 16 * kMiB) << "resident memory grew from " << before << " to " << after;
  EXPECT_TRUE(callback.Codes().empty());

  // Still up for the real link.
  auto res = LoopbackClient(port)->Get(CallbackPath(*address, "oobCode=real"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  s->Stop();
  EXPECT_TRUE(s->WaitForShutdowns(std::chrono::seconds(10)));
}

// The stop closes the connections this server accepted, and nothing else of the process: a
// connection of another server in the same process carries on.
TEST(CallbackServerShutdownTest, StopClosesOnlyItsOwnConnections) {
  LogLines log;
  const ServerOptions patient{.HeadTimeout = std::chrono::seconds(30)};
  auto s = NewServer(log.Logger(), nullptr, patient);
  auto other = NewServer(log.Logger(), nullptr, patient);
  base::Result<std::string> mine = s->Start();
  base::Result<std::string> theirs = other->Start();
  ASSERT_TRUE(mine.ok() && theirs.ok());
  const int own = connectRaw(PortOf(*mine));
  const int foreign = connectRaw(PortOf(*theirs));
  ASSERT_GE(own, 0);
  ASSERT_GE(foreign, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  s->Stop();
  ASSERT_TRUE(s->WaitForShutdowns(std::chrono::seconds(10)));
  timeval bound{5, 0};
  ::setsockopt(own, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  char byte;
  EXPECT_EQ(::recv(own, &byte, 1, 0), 0) << "its own connection is closed";
  EXPECT_EQ(::recv(foreign, &byte, 1, MSG_DONTWAIT), -1) << "the other server's stays open";
  EXPECT_EQ(errno, EAGAIN);
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(foreign, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ::setsockopt(foreign, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  char buf[64] = {};
  ASSERT_GT(::recv(foreign, buf, sizeof buf - 1, 0), 0);
  EXPECT_THAT(std::string(buf), ::testing::StartsWith("HTTP/1.1 200"));
  ::close(own);
  ::close(foreign);
  other->Stop();
  EXPECT_TRUE(other->WaitForShutdowns(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace ovel::auth
