#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

// A peer that sends its request a byte at a time never finishes it: after the grace its
// connection is closed, so it cannot hold the stop (and the agent's exit) open.
TEST(CallbackServerShutdownTest, TricklingPeerIsClosedAfterTheGrace) {
  LogLines log;
  auto s = NewServer(log.Logger(), nullptr,
                     ServerOptions{.ShutdownGrace = std::chrono::milliseconds(300)});
  base::Result<std::string> address = s->Start();
  ASSERT_TRUE(address.ok());
  const int port = PortOf(*address);
  const int fd = connectRaw(port);
  ASSERT_GE(fd, 0);
  std::atomic<bool> closed{false};
  // Bounded: at most 20 s of one byte every 50 ms, well inside every read limit.
  std::jthread peer([fd, &closed] {
    const std::string header = "GET /callback HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (int i = 0; i < 400; ++i) {
      const char c = i < static_cast<int>(header.size()) ? header[i] : 'a';
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
      char byte;
      if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the trickle is under way

  s->Stop();
  EXPECT_TRUE(s->WaitForShutdowns(std::chrono::seconds(10)));
  EXPECT_EQ(log.Count("\"Failed to shutdown auth server gracefully\""), 1);
  peer.join();
  EXPECT_TRUE(closed);
  ::close(fd);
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

}  // namespace
}  // namespace ovel::auth
