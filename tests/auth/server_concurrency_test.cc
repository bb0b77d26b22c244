#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include <vector>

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

using testing::ConnectRaw;

// Opens n connections to port at once and waits (up to 15 s) until at least `ready` of them are
// established; the rest may still be queued by the kernel. Answers every descriptor it opened.
std::vector<int> openIdlePeers(int port, size_t n, size_t ready) {
  std::vector<int> fds;
  for (size_t i = 0; i < n; ++i) {
    const int fd = ConnectRaw(port, /*wait=*/false);
    if (fd >= 0) fds.push_back(fd);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> waits;
    for (int fd : fds) waits.push_back({fd, POLLOUT, 0});
    ::poll(waits.data(), waits.size(), 0);
    const size_t connected = std::count_if(waits.begin(), waits.end(), [](const pollfd& p) {
      return (p.revents & POLLOUT) != 0;
    });
    if (connected >= ready) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fds;
}

void closeAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// The browser following the link: the status it got, or -1 when it got nothing.
std::future<int> follow(const std::string& address, const std::string& code) {
  return std::async(std::launch::async, [address, code] {
    auto res = LoopbackClient(PortOf(address))->Get(CallbackPath(address, "oobCode=" + code));
    return res ? res->status : -1;
  });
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
  trickler(int port, std::chrono::milliseconds every, int bytes) : fd_(ConnectRaw(port)) {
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
  const int fd = ConnectRaw(port);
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
    const int fd = ConnectRaw(port);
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
  const int fd = ConnectRaw(port);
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
  const int own = ConnectRaw(PortOf(*mine));
  const int foreign = ConnectRaw(PortOf(*theirs));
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

// The stop is prompt at the connection limit, where the server accepts nothing more: it does not
// wait for some connection to time out.
TEST(CallbackServerShutdownTest, StopAtTheConnectionLimitIsQuick) {
  LogLines log;
  auto s = NewServer(log.Logger(), nullptr,
                     ServerOptions{.HeadTimeout = std::chrono::seconds(30),
                                   .IdleTimeout = std::chrono::seconds(30)});
  base::Result<std::string> address = s->Start();
  ASSERT_TRUE(address.ok());
  const int port = PortOf(*address);
  ASSERT_TRUE(testing::AllowDescriptors(2048));
  // One after another, so that none is still on its way in when the stop begins.
  std::vector<int> peers;
  for (int i = 0; i < 300; ++i) {
    const int fd = ConnectRaw(port);
    ASSERT_GE(fd, 0);
    peers.push_back(fd);
  }
  // Answered after every peer queued before it was taken in: the server is at its limit.
  auto client = LoopbackClient(port);
  client->set_read_timeout(std::chrono::seconds(5));
  ASSERT_TRUE(client->Get("/health"));

  const auto began = std::chrono::steady_clock::now();
  s->Stop();
  EXPECT_TRUE(s->WaitForShutdowns(std::chrono::seconds(3)));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  EXPECT_TRUE(Refused(port));
  closeAll(peers);
}

// More idle peers than the server takes at once cannot keep the browser out: at the limit the
// oldest connection without a complete head makes way, so the link is answered within 5 s although
// no peer's own limit runs out in that time.
TEST(CallbackServerHostilePeersTest, RealLinkGetsThroughMoreIdlePeersThanTheConnectionLimit) {
  LogLines log;
  testing::recordingCallback callback;
  auto s = NewServer(
      log.Logger(),
      [&](const base::Context& ctx, std::string_view code) { return callback(ctx, code); },
      ServerOptions{.HeadTimeout = std::chrono::seconds(10),
                    .IdleTimeout = std::chrono::seconds(30)});
  base::Result<std::string> address = s->Start();
  ASSERT_TRUE(address.ok());
  ASSERT_TRUE(testing::AllowDescriptors(4096));
  std::vector<int> peers = openIdlePeers(PortOf(*address), 1000, 300);
  ASSERT_GE(peers.size(), 1000u);

  std::future<int> browser = follow(*address, "real");
  ASSERT_EQ(browser.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(browser.get(), 200);
  EXPECT_EQ(callback.Codes(), std::vector<std::string>{"real"});
  s->Stop();
  EXPECT_TRUE(s->WaitForShutdowns(std::chrono::seconds(10)));
  closeAll(peers);
}

// A logger that holds the thread writing a line with `needle` at a gate until it is released.
class stallingLog {
 public:
  explicit stallingLog(std::string needle) : sink_(std::make_shared<sink>(std::move(needle))) {}
  base::Logger Logger() const {
    return base::Logger(std::vector<base::LogOutput>{{base::LogFormat::kJson, sink_}});
  }
  ::ovel::testing::Gate& Held() { return sink_->held; }

 private:
  struct sink final : base::LogWriter {
    explicit sink(std::string n) : needle(std::move(n)) {}
    base::Error Write(std::string_view line) override {
      if (line.find(needle) != std::string_view::npos) held.Enter();
      return {};
    }
    const std::string needle;
    ::ovel::testing::Gate held;
  };
  std::shared_ptr<sink> sink_;
};

// While the server takes nobody in, the kernel queues only a few connections for it: peers past
// those wait in the kernel until the server makes room, rather than each holding a place in a long
// queue ahead of the browser.
TEST(CallbackServerHostilePeersTest, KernelQueuesOnlyAFewConnections) {
  // The listener's thread stands still while it writes its first refusal.
  stallingLog log("Rejected callback request");
  auto s = NewServer(log.Logger(), nullptr);
  base::Result<std::string> address = s->Start();
  ASSERT_TRUE(address.ok());
  const int port = PortOf(*address);
  std::future<int> refused = std::async(std::launch::async, [port] {
    auto res = LoopbackClient(port)->Get("/callback?state=forged&oobCode=x");
    return res ? res->status : -1;
  });
  ASSERT_TRUE(log.Held().WaitEntered());
  auto& busy = log.Held();

  // One at a time, each given 200 ms to be queued, until the kernel queues no more.
  std::vector<int> queued;
  while (queued.size() < 500) {
    const int fd = ConnectRaw(port, /*wait=*/false);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 200) != 1 || (p.revents & POLLOUT) == 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  EXPECT_GE(queued.size(), 16u);
  EXPECT_LE(queued.size(), 100u);

  busy.Release();
  EXPECT_EQ(refused.get(), 400);
  closeAll(queued);
  s->Stop();
  EXPECT_TRUE(s->WaitForShutdowns(std::chrono::seconds(10)));
}

// The 64 KiB bound holds for each of many connections at once: 200 peers each sending 80 KiB of
// head are all cut off long before any time limit, while a 24 KiB head is served.
TEST(CallbackServerHostilePeersTest, ManyConnectionsAtOnceHoldAtMost64KiBEach) {
  LogLines log;
  auto s = NewServer(log.Logger(), nullptr,
                     ServerOptions{.HeadTimeout = std::chrono::seconds(30),
                                   .IdleTimeout = std::chrono::seconds(30)});
  base::Result<std::string> address = s->Start();
  ASSERT_TRUE(address.ok());
  const int port = PortOf(*address);
  const std::string line = "X-Pad: " + std::string(4089, 'a') + "\r\n";  // 4 KiB
  auto head = [&](size_t kib) {
    std::string h = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    while (h.size() + line.size() <= kib * 1024) h += line;
    return h;
  };

  // Within the bound: answered.
  {
    const int fd = ConnectRaw(port);
    ASSERT_GE(fd, 0);
    const std::string request = head(24) + "\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    timeval bound{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char buf[64] = {};
    ASSERT_GT(::recv(fd, buf, sizeof buf - 1, 0), 0);
    EXPECT_THAT(std::string(buf), ::testing::StartsWith("HTTP/1.1 200"));
    ::close(fd);
  }

  // Past it, on 200 connections at once: every one is ended within seconds.
  const std::string flood = head(80);
  std::vector<int> peers;
  for (int i = 0; i < 200; ++i) {
    const int fd = ConnectRaw(port);
    ASSERT_GE(fd, 0);
    peers.push_back(fd);
  }
  for (int fd : peers) {
    timeval bound{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    ::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);  // cut off part way, or all sent
  }
  std::vector<bool> ended(peers.size(), false);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t left = peers.size();
  while (left > 0 && std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> waits;
    for (int fd : peers) waits.push_back({fd, POLLIN, 0});
    ::poll(waits.data(), waits.size(), 100);
    for (size_t i = 0; i < peers.size(); ++i) {
      if (ended[i] || waits[i].revents == 0) continue;
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(peers[i], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      }
      if (n < 0 && errno == EAGAIN) continue;  // a reply, and the close still to come
      ended[i] = true;
      --left;
    }
  }
  EXPECT_EQ(left, 0u) << "connections still held past 64 KiB of head";
  closeAll(peers);
  s->Stop();
  EXPECT_TRUE(s->WaitForShutdowns(std::chrono::seconds(10)));
}

// While a code exchange stalls on the identity service, the listener goes on serving: /health and
// the link of a newer sign-in are answered at once, and the stalled link still gets its page after.
TEST(CallbackServerExchangeTest, ServesHealthAndANewerSignInWhileAnExchangeStalls) {
  LogLines log;
  gate stalled;
  testing::recordingCallback others;
  auto s = NewServer(log.Logger(), [&](const base::Context& ctx, std::string_view code) {
    if (code == "held") return stalled.Enter(ctx);
    return others(ctx, code);
  });
  base::Result<std::string> first = s->Start();
  ASSERT_TRUE(first.ok());
  const int port = PortOf(*first);
  std::future<int> held = follow(*first, "held");
  ASSERT_TRUE(stalled.WaitEntered());

  auto health = std::async(std::launch::async, [port] {
    auto res = LoopbackClient(port)->Get("/health");
    return res ? res->status : -1;
  });
  ASSERT_EQ(health.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "/health waited behind the exchange";
  EXPECT_EQ(health.get(), 200);

  base::Result<std::string> second = s->Start();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(PortOf(*second), port);
  std::future<int> fresh = follow(*second, "fresh");
  ASSERT_EQ(fresh.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the newer link waited behind the exchange";
  EXPECT_EQ(fresh.get(), 200);
  EXPECT_EQ(others.Codes(), std::vector<std::string>{"fresh"});
  EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  stalled.Release();
  ASSERT_EQ(held.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(held.get(), 200);
  s->Stop();
  EXPECT_TRUE(s->WaitForShutdowns(std::chrono::seconds(10)));
}

// The link opened again while its exchange runs (a reload) waits for that same exchange and gets
// its page: the code is exchanged once, and nothing is refused, although the end of the exchange
// stops the server while the reload waits.
TEST(CallbackServerExchangeTest, ReloadDuringTheExchangeGetsItsAnswer) {
  LogLines log;
  gate stalled;
  std::atomic<int> exchanges{0};
  std::shared_ptr<server> s;
  s = NewServer(log.Logger(), [&](const base::Context& ctx, std::string_view) {
    ++exchanges;
    base::Error err = stalled.Enter(ctx);
    s->Stop();  // as the authenticator does after every exchange
    return err;
  });
  base::Result<std::string> address = s->Start();
  ASSERT_TRUE(address.ok());
  const int port = PortOf(*address);
  std::future<int> first = follow(*address, "once");
  ASSERT_TRUE(stalled.WaitEntered());

  // The reload's request is sent whole before a /health behind it is answered, so it is in the
  // server's hands before the exchange ends.
  const int reload = ConnectRaw(port);
  ASSERT_GE(reload, 0);
  const std::string request = "GET " + CallbackPath(*address, "oobCode=once") +
                              " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n";
  ASSERT_EQ(::send(reload, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(LoopbackClient(port)->Get("/health"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  stalled.Release();
  EXPECT_EQ(first.get(), 200);
  timeval bound{5, 0};
  ::setsockopt(reload, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(reload, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  ::close(reload);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(answer, HasSubstr("Login Success"));
  EXPECT_EQ(exchanges.load(), 1);
  ASSERT_TRUE(s->WaitForShutdowns(std::chrono::seconds(10)));
  EXPECT_EQ(log.Count("Rejected callback request"), 0);
}

// Peers that keep sending malformed requests, which the HTTP daemon answers with error replies of
// its own, to whatever port `port` names at the time.
class malformedPeers {
 public:
  malformedPeers(const std::atomic<int>& port, int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([&port, i](std::stop_token stop) {
        const std::string requests[] = {"GET /x\r\n\r\n", "GET /x HTTP/1.1\r\n\r\n",
                                        "GET /x HTTP/7.0\r\nHost: a\r\n\r\n", "\x01\x02\r\n\r\n"};
        for (size_t k = static_cast<size_t>(i); !stop.stop_requested(); ++k) {
          const int fd = ConnectRaw(port.load());
          if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
          }
          const std::string& r = requests[k % std::size(requests)];
          ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
          if (k % 2 == 0) {  // every other peer waits for its reply
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 100);
          }
          ::close(fd);
        }
      });
    }
  }

 private:
  std::vector<std::jthread> threads_;
};

// The server stops while peers send malformed requests, both by a plain Stop and from inside the
// callback of a completed sign-in, many times over and finally by its destruction: the process
// survives every stop, and each stop ends.
TEST(CallbackServerHostilePeersTest, StopsWhilePeersSendMalformedRequests) {
  LogLines log;
  std::shared_ptr<server> s;
  s = NewServer(log.Logger(), [&s](const base::Context&, std::string_view) {
    s->Stop();  // as the authenticator does after every callback
    return base::Error();
  });
  std::atomic<int> port{0};
  malformedPeers peers(port, 4);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    base::Result<std::string> address = s->Start();
    ASSERT_TRUE(address.ok());
    port = PortOf(*address);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the peers are at it
    if (round % 2 == 0) {
      s->Stop();
    } else {
      ASSERT_EQ(follow(*address, "x").get(), 200);
    }
    ASSERT_TRUE(s->WaitForShutdowns(std::chrono::seconds(5)));
    EXPECT_TRUE(Refused(port));
  }
  ASSERT_TRUE(s->Start().ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  s.reset();
}

}  // namespace
}  // namespace ovel::auth
