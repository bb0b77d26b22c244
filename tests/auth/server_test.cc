#include "auth/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"

#include "auth_test_support.h"

namespace ovel::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::CallbackPath;
using testing::LogLines;
using testing::LoopbackClient;
using testing::PortOf;
using testing::recordingCallback;

class CallbackServerTest : public ::testing::Test {
 protected:
  CallbackServerTest() {
    server_ = NewServer(log_.Logger(), [this](const base::Context& ctx, std::string_view code) {
      return callback_(ctx, code);
    });
    base::Result<std::string> address = server_->Start();
    EXPECT_TRUE(address.ok());
    address_ = address.ok() ? *address : "";
    client_ = LoopbackClient(PortOf(address_));
  }
  ~CallbackServerTest() override { server_.reset(); }

  // The callback path of the advertised link, with more query text.
  std::string path(const std::string& query) const { return CallbackPath(address_, query); }

  LogLines log_;
  recordingCallback callback_;
  std::shared_ptr<server> server_;
  std::string address_;
  std::unique_ptr<httplib::Client> client_;
};

// One listener; each Start hands out a new 128-bit state, and only the latest link works.
TEST_F(CallbackServerTest, ListensOnceAndEachStartHandsOutANewState) {
  EXPECT_THAT(address_,
              ::testing::MatchesRegex("http://localhost:[0-9]+/callback\\?state=[0-9a-f]{32}"));
  EXPECT_GT(PortOf(address_), 0);
  base::Result<std::string> again = server_->Start();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(PortOf(*again), PortOf(address_));
  EXPECT_NE(testing::StateOf(*again), testing::StateOf(address_));
  EXPECT_EQ(log_.Count("\"Auth server started\""), 1);
  EXPECT_EQ(log_.Count("\"Starting auth server\""), 2);

  httplib::Result old = client_->Get(path("oobCode=old"));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 400);
  httplib::Result latest = client_->Get(CallbackPath(*again, "oobCode=new"));
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->status, 200);
  EXPECT_THAT(callback_.Codes(), ElementsAre("new"));
}

// Only the browser following the latest link gets through: anything else is 400 and the server
// keeps waiting for the real link. Neither the state nor the values sent reach the log.
TEST_F(CallbackServerTest, RequestsWithoutTheStateOrFromElsewhereAreRefused) {
  const std::string port = std::to_string(PortOf(address_));
  const std::string state = testing::StateOf(address_);
  std::string wrong = state;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string name, target;
    httplib::Headers headers;
    std::string reason;
  } cases[] = {
      {"missing state", "/callback?oobCode=planted", {}, "missing state"},
      {"empty state", "/callback?state=&oobCode=planted", {}, "wrong state"},
      {"wrong state", "/callback?state=" + wrong + "&oobCode=planted", {}, "wrong state"},
      {"longer state", "/callback?state=" + state + "0&oobCode=planted", {}, "wrong state"},
      {"foreign host", path("oobCode=planted"), {{"Host", "evil.example"}}, "foreign host"},
      {"foreign host on our port", path("oobCode=planted"), {{"Host", "evil.example:" + port}},
       "foreign host"},
      {"other port", path("oobCode=planted"), {{"Host", "127.0.0.1:1"}}, "foreign host"},
      {"foreign origin", path("oobCode=planted"), {{"Origin", "http://evil.example"}},
       "foreign origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Result res = client_->Get(c.target, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "Invalid request\n");
  }
  EXPECT_TRUE(callback_.Codes().empty());

  // Still waiting: the real link, addressed as the browser does, works.
  httplib::Result real = client_->Get(path("oobCode=real"), {{"Host", "localhost:" + port}});
  ASSERT_TRUE(real);
  EXPECT_EQ(real->status, 200);
  EXPECT_THAT(callback_.Codes(), ElementsAre("real"));

  // By the stop, the log has accounted for every refusal and its reason.
  server_->Stop();
  ASSERT_TRUE(server_->WaitForShutdowns(std::chrono::seconds(10)));
  const testing::RefusalLines refusals = testing::Refusals(log_);
  EXPECT_EQ(refusals.count, std::size(cases));
  EXPECT_THAT(refusals.reasons, ElementsAre("foreign host", "foreign origin", "missing state",
                                            "wrong state"));
  EXPECT_EQ(log_.Count("planted"), 0);
  EXPECT_EQ(log_.Count(state), 0);
}

TEST_F(CallbackServerTest, OtherMethodsOnCallbackAreNotAllowed) {
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"}) {
    SCOPED_TRACE(method);
    httplib::Request req;
    req.method = method;
    req.path = path("oobCode=abc");
    httplib::Result res = client_->send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(res->body, "Method not allowed\n");
    }
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_TRUE(callback_.Codes().empty());
}

TEST_F(CallbackServerTest, MissingCodeIsRefusedAndServerStaysUp) {
  for (const char* query : {"", "oobCode=", "other=1"}) {
    SCOPED_TRACE(query);
    httplib::Result res = client_->Get(path(query));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "Missing oobCode parameter\n");
  }
  EXPECT_EQ(log_.Count("\"Missing oobCode in callback\""), 3);
  EXPECT_TRUE(callback_.Codes().empty());
  httplib::Result health = client_->Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST_F(CallbackServerTest, FirstCodeIsHandedToTheCallback) {
  httplib::Result res = client_->Get(path("oobCode=first%2Bcode&oobCode=second"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(callback_.Codes(), ElementsAre("first+code"));
}

TEST_F(CallbackServerTest, ResultPageTellsSuccessOrFailureWithStatus200) {
  httplib::Result ok = client_->Get(path("oobCode=good"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Content-Type"), "text/html");
  EXPECT_THAT(ok->body, HasSubstr("Login Success"));
  EXPECT_THAT(ok->body, HasSubstr("<title>Ovel Login</title>"));
  EXPECT_EQ(log_.Count("\"Authentication callback successful\""), 1);

  callback_.Fail(base::Error::New("failed to handle OOB code: status 400"));
  httplib::Result bad = client_->Get(path("oobCode=bad"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 200);
  EXPECT_THAT(bad->body, HasSubstr("An unexpected error occurred"));
  EXPECT_THAT(bad->body, HasSubstr("Please try again from the system tray."));
  EXPECT_EQ(log_.Count("\"Authentication callback failed\""), 1);
  EXPECT_EQ(log_.Count("failed to handle OOB code: status 400"), 1);
  // The one-time codes themselves never reach the log.
  EXPECT_EQ(log_.Count("good"), 0);
}

TEST_F(CallbackServerTest, HealthAnswersAnyMethod) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    httplib::Request req;
    req.method = method;
    req.path = "/health";
    httplib::Result res = client_->send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "OK");
  }
}

TEST_F(CallbackServerTest, OtherPathsAreNotFound) {
  for (const char* path : {"/", "/callback/", "/health/", "/callbackx?oobCode=a"}) {
    SCOPED_TRACE(path);
    httplib::Result res = client_->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }
  EXPECT_TRUE(callback_.Codes().empty());
}

// The link's "localhost" may lead the browser to ::1 or to 127.0.0.1: the server holds the port on
// both, so no other local process can listen on either, and answers the link on both.
TEST_F(CallbackServerTest, HoldsTheLinksPortOnBothLoopbackAddresses) {
  const int port = PortOf(address_);
  struct Family {
    const char* name;
    int family;
    const char* client_host;
  } families[] = {{"IPv4", AF_INET, "127.0.0.1"}, {"IPv6", AF_INET6, "::1"}};
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    if (f.family == AF_INET6 && !testing::HasIpv6Loopback()) {
      GTEST_LOG_(INFO) << "no IPv6 loopback on this host: IPv4 alone";
      continue;
    }
    const int squatter = testing::ListenLoopback(f.family, port);
    EXPECT_EQ(squatter, -1) << "another process could listen on the link's port";
    EXPECT_EQ(errno, EADDRINUSE);
    if (squatter >= 0) ::close(squatter);

    httplib::Client browser(f.client_host, port);
    browser.set_connection_timeout(std::chrono::seconds(5));
    browser.set_read_timeout(std::chrono::seconds(15));
    const httplib::Headers host = {{"Host", "localhost:" + std::to_string(port)}};
    httplib::Result health = browser.Get("/health", host);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    const std::string code = std::string("code-") + f.name;
    httplib::Result res = browser.Get(path("oobCode=" + code), host);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_THAT(callback_.Codes(), ::testing::Contains(code));
  }
}

// A port already taken by another process on either loopback address is passed over: the server
// listens on one that is free on both.
TEST(CallbackServerLoopbackTest, PassesOverAPortTakenOnEitherAddress) {
  const bool ipv6 = testing::HasIpv6Loopback();
  const int on_v4 = testing::ListenLoopback(AF_INET, 0);
  ASSERT_GE(on_v4, 0);
  std::vector<int> taken = {testing::BoundPort(on_v4)};
  int on_v6 = -1;
  if (ipv6) {
    on_v6 = testing::ListenLoopback(AF_INET6, 0);
    ASSERT_GE(on_v6, 0);
    taken.push_back(testing::BoundPort(on_v6));
  }
  size_t proposed = 0;
  LogLines log;
  auto s = NewServer(log.Logger(), nullptr, ServerOptions{.ProposePort = [&] {
    return proposed < taken.size() ? taken[proposed++] : 0;
  }});
  base::Result<std::string> address = s->Start();
  ASSERT_TRUE(address.ok()) << address.error().Message();
  EXPECT_EQ(proposed, taken.size());
  EXPECT_THAT(taken, ::testing::Not(::testing::Contains(PortOf(*address))));
  EXPECT_FALSE(testing::Refused(PortOf(*address)));
  ::close(on_v4);
  if (on_v6 >= 0) ::close(on_v6);
  s->Stop();
  EXPECT_TRUE(s->WaitForShutdowns(std::chrono::seconds(10)));
}

TEST(CallbackServerLifecycleTest, StopWhileStoppedLogsBothLines) {
  LogLines log;
  auto s = NewServer(log.Logger(), nullptr);
  EXPECT_FALSE(s->Stop());
  ASSERT_TRUE(s->WaitForShutdowns(std::chrono::seconds(10)));
  EXPECT_EQ(log.Count("\"Stopping auth server\""), 1);
  EXPECT_EQ(log.Count("\"Auth server stopped\""), 1);
}

// A sign-in nobody completes ends after the pending limit: the server stops, with a log line.
TEST(CallbackServerLifecycleTest, PendingSignInExpires) {
  LogLines log;
  base::ManualClock clock;
  auto s = NewServer(log.Logger(), nullptr, ServerOptions{.Clock = &clock});
  base::Result<std::string> address = s->Start();
  ASSERT_TRUE(address.ok());
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::minutes(29));
  EXPECT_FALSE(testing::Refused(PortOf(*address)));
  clock.Advance(std::chrono::minutes(1));
  // The stop is begun by the expiry wait; its shutdown task appears with the log line.
  for (int i = 0; i < 1000 && log.Count("Sign-in link expired") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(log.Count("\"Sign-in link expired, stopping auth server\""), 1);
  ASSERT_TRUE(s->WaitForShutdowns(std::chrono::seconds(10)));
  EXPECT_TRUE(testing::Refused(PortOf(*address)));
  // The next sign-in listens anew.
  base::Result<std::string> next = s->Start();
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(testing::Refused(PortOf(*next)));
}

// A peer that keeps sending refused callbacks cannot fill the log: the first refusal is written at
// once, the rest at most once a second as one line with their count, and what is still counted
// when the server stops is written then.
TEST(CallbackServerLogTest, RefusedCallbacksAreLoggedAtMostOnceASecondWithTheirCount) {
  LogLines log;
  base::ManualClock clock;
  auto s = NewServer(log.Logger(), nullptr, ServerOptions{.Clock = &clock});
  base::Result<std::string> address = s->Start();
  ASSERT_TRUE(address.ok());
  auto client = LoopbackClient(PortOf(*address));
  auto refuse = [&](int n) {
    for (int i = 0; i < n; ++i) {
      httplib::Result res = client->Get("/callback?state=forged&oobCode=planted");
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 400);
    }
  };
  auto refusals = [&] { return testing::Refusals(log); };

  refuse(30);
  EXPECT_EQ(refusals().lines, 1);
  EXPECT_EQ(refusals().count, 1u);
  clock.Advance(std::chrono::milliseconds(999));
  refuse(20);  // each one a chance for the server to write, and none is due yet
  EXPECT_EQ(refusals().lines, 1);

  clock.Advance(std::chrono::milliseconds(1));  // due now, with no refusal to prompt it
  for (int i = 0; i < 1000 && refusals().lines < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(refusals().lines, 2);
  EXPECT_EQ(refusals().count, 50u);

  refuse(5);
  EXPECT_EQ(refusals().lines, 2);
  s->Stop();
  ASSERT_TRUE(s->WaitForShutdowns(std::chrono::seconds(10)));
  EXPECT_EQ(refusals().lines, 3);
  EXPECT_EQ(refusals().count, 55u);
  EXPECT_THAT(refusals().reasons, ElementsAre("wrong state"));
  EXPECT_EQ(log.Count("planted"), 0);
}

// The head limit ships at 3 s: a connection that has sent no complete head is still open just
// before, and closed once the 3 s have passed.
TEST(CallbackServerLimitsTest, DefaultHeadLimitIsThreeSeconds) {
  LogLines log;
  base::ManualClock clock;
  // Only the head limit can close the connection while the test looks.
  auto s = NewServer(log.Logger(), nullptr,
                     ServerOptions{.IdleTimeout = std::chrono::seconds(60), .Clock = &clock});
  base::Result<std::string> address = s->Start();
  ASSERT_TRUE(address.ok());
  const int port = PortOf(*address);
  const int fd = testing::ConnectRaw(port);
  ASSERT_GE(fd, 0);
  const std::string partial = "GET /callback HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial.size()));
  // The pending-sign-in wait and the head watch for this connection.
  ASSERT_TRUE(clock.WaitForTimers(2));

  clock.Advance(std::chrono::milliseconds(2999));
  // A request answered after the advance: the server has had its turn since.
  ASSERT_TRUE(LoopbackClient(port)->Get("/health"));
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1) << "closed before 3 s";
  EXPECT_EQ(errno, EAGAIN);

  clock.Advance(std::chrono::milliseconds(1));
  timeval bound{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "still open after 3 s";
  ::close(fd);
  s->Stop();
  EXPECT_TRUE(s->WaitForShutdowns(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace ovel::auth
