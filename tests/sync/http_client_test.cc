#include "sync/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "loopback_https_server.h"
#include "sync_test_support.h"

namespace ovel::sync {
namespace {

using ::testing::HasSubstr;
using testing::LoopbackHttpsServer;
using testing::Reply;
using testing::TempDir;

class fixedToken final : public TokenSource {
 public:
  explicit fixedToken(std::string t) : token_(std::move(t)) {}
  base::Result<std::string> Token(const base::Context&) override { return token_; }

 private:
  std::string token_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientOptions Options() const {
    HttpClientOptions o;
    o.CaFile = server_.CaFile();
    o.Resolve = server_.Resolve();
    o.UseEnvironmentProxy = false;
    o.Timeout = std::chrono::seconds(20);
    return o;
  }
  std::string Url(const std::string& path) const {
    return "https://proxy." + server_.Domain() + path;
  }

  TempDir dir_;
  LoopbackHttpsServer server_{dir_.Path()};
  base::Context ctx_ = base::Context::Background();
};

TEST_F(HttpClientTest, ReturnsStatusAndWholeBody) {
  const std::string big(300000, 'z');
  server_.SetResponder([&](const auto&) { return Reply{202, big, "text/plain"}; });
  HttpClient http(std::make_shared<fixedToken>("t"), Options());
  auto response = http.Do(ctx_, {"GET", Url("/any"), {{"X-One", "1"}}, {}});
  ASSERT_TRUE(response.ok()) << response.error().Message();
  EXPECT_EQ(response->Status, 202);
  EXPECT_EQ(response->Body, big);
}

TEST_F(HttpClientTest, ServerWithoutTrustedCertificateIsRefused) {
  HttpClientOptions o = Options();
  o.CaFile = dir_.File("other-ca.pem");
  testing::WriteTestCertificate(o.CaFile, dir_.File("other-key.pem"));
  HttpClient http(std::make_shared<fixedToken>("t"), o);
  auto response = http.Do(ctx_, {"GET", Url("/v1/status"), {}, {}});
  EXPECT_FALSE(response.ok());
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpClientTest, PlainHttpIsRefusedUnlessAllowed) {
  HttpClient http(std::make_shared<fixedToken>("t"), Options());
  auto response = http.Do(ctx_, {"GET", "http://127.0.0.1:1/v1/status", {}, {}});
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().Message(), HasSubstr("GET \"http://127.0.0.1:1/v1/status\""));
}

TEST_F(HttpClientTest, OversizedReplyFails) {
  server_.SetResponder([](const auto&) { return Reply{200, std::string(5000, 'x')}; });
  HttpClientOptions o = Options();
  o.MaxResponseBytes = 1000;
  HttpClient http(std::make_shared<fixedToken>("t"), o);
  auto response = http.Do(ctx_, {"GET", Url("/big"), {}, {}});
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().Message(), HasSubstr("larger than 1000 bytes"));
}

TEST_F(HttpClientTest, HeaderInjectionIsRefusedBeforeSending) {
  HttpClient http(std::make_shared<fixedToken>("t"), Options());
  EXPECT_FALSE(http.Do(ctx_, {"GET", Url("/"), {{"X-A", "v\r\nX-B: w"}}, {}}).ok());
  HttpClient bad_token(std::make_shared<fixedToken>("t\r\nX-B: w"), Options());
  auto response = bad_token.Do(ctx_, {"GET", Url("/"), {}, {}});
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().Message(), ::testing::Not(HasSubstr("X-B")));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpClientTest, CancelledContextSendsNothing) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  HttpClient http(std::make_shared<fixedToken>("t"), Options());
  auto response = http.Do(ctx, {"GET", Url("/"), {}, {}});
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().Is(base::Context::Canceled()));
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace ovel::sync
