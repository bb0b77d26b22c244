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
  httplib::Result res = client->Get("/callback?oobCode=x");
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

TEST(CallbackServerShutdownTest, StartWhileStoppingReturnsTheOldAddress) {
  LogLines log;
  gate g;
  auto s = NewServer(log.Logger(), [&g](const base::Context& ctx, std::string_view) {
    return g.Enter(ctx);
  }, ServerOptions{.ShutdownGrace = std::chrono::seconds(10)});
  base::Result<std::string> address = s->Start();
  ASSERT_TRUE(address.ok());

  std::jthread browser([port = PortOf(*address)] { LoopbackClient(port)->Get("/callback?oobCode=x"); });
  ASSERT_TRUE(g.WaitEntered());
  s->Stop();
  // The request in progress holds the shutdown open, so the listener is still recorded.
  base::Result<std::string> during = s->Start();
  ASSERT_TRUE(during.ok());
  EXPECT_EQ(*during, *address);
  EXPECT_EQ(log.Count("\"Auth server started\""), 1);

  g.Release();
  browser.join();
  ASSERT_TRUE(s->WaitForShutdowns(std::chrono::seconds(10)));
  EXPECT_EQ(log.Count("Failed to shutdown auth server gracefully"), 0);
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

  std::jthread browser([port] { LoopbackClient(port)->Get("/callback?oobCode=x"); });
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
  ASSERT_TRUE(client->Get("/callback?oobCode=x"));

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
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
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
