#include "auth/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auth_test_support.h"

namespace ovel::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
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

  LogLines log_;
  recordingCallback callback_;
  std::shared_ptr<server> server_;
  std::string address_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(CallbackServerTest, ListensOnceAndAdvertisesLocalhost) {
  EXPECT_THAT(address_, ::testing::MatchesRegex("http://localhost:[0-9]+/callback"));
  EXPECT_GT(PortOf(address_), 0);
  base::Result<std::string> again = server_->Start();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, address_);
  EXPECT_EQ(log_.Count("\"Auth server started\""), 1);
  EXPECT_EQ(log_.Count("\"Starting auth server\""), 2);
}

TEST_F(CallbackServerTest, OtherMethodsOnCallbackAreNotAllowed) {
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"}) {
    SCOPED_TRACE(method);
    httplib::Request req;
    req.method = method;
    req.path = "/callback?oobCode=abc";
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
  for (const char* path : {"/callback", "/callback?oobCode=", "/callback?other=1"}) {
    SCOPED_TRACE(path);
    httplib::Result res = client_->Get(path);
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
  httplib::Result res = client_->Get("/callback?oobCode=first%2Bcode&oobCode=second");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(callback_.Codes(), ElementsAre("first+code"));
}

TEST_F(CallbackServerTest, ResultPageTellsSuccessOrFailureWithStatus200) {
  httplib::Result ok = client_->Get("/callback?oobCode=good");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Content-Type"), "text/html");
  EXPECT_THAT(ok->body, HasSubstr("Login Success"));
  EXPECT_THAT(ok->body, HasSubstr("<title>Ovel Login</title>"));
  EXPECT_EQ(log_.Count("\"Authentication callback successful\""), 1);

  callback_.Fail(base::Error::New("failed to handle OOB code: status 400"));
  httplib::Result bad = client_->Get("/callback?oobCode=bad");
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

TEST(CallbackServerLifecycleTest, StopWhileStoppedLogsBothLines) {
  LogLines log;
  auto s = NewServer(log.Logger(), nullptr);
  EXPECT_FALSE(s->Stop());
  ASSERT_TRUE(s->WaitForShutdowns(std::chrono::seconds(10)));
  EXPECT_EQ(log.Count("\"Stopping auth server\""), 1);
  EXPECT_EQ(log.Count("\"Auth server stopped\""), 1);
}

}  // namespace
}  // namespace ovel::auth
