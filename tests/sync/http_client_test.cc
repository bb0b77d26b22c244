/*
 * Tests HttpClient::Do against the fixture's loopback HTTPS server. Each case builds a client from
 * a token source and the fixture's Options(), sends requests under a context, and checks the
 * returned status, body or excerpt against what the server recorded. Several cases assert that the
 * server saw no request at all, so those refusals must happen before anything is sent. Others add
 * a second HTTPS server or a plain-HTTP server that would accept any request, so only a request
 * that actually reached them could change their counts. The hangingRefresh token source drives the
 * cancellation case from a second thread.
 */
#include "sync/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "loopback_https_server.h"
#include "support/https_client_fixture.h"
#include "sync/reply_excerpt.h"
#include "sync_test_support.h"

namespace ovel::sync {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using RecordedRequestT = testing::RecordedRequest;

using HttpClientTest = ::ovel::testing::HttpsClientFixture;

TEST_F(HttpClientTest, ReturnsStatusAndWholeBody) {
  // The body is compared byte for byte, so losing any part of the 300000 bytes fails the test.
  const std::string big(300000, 'z');
  server_.SetResponder([&](const auto&) { return Reply{202, big, "text/plain"}; });
  HttpClient http(std::make_shared<testing::FixedToken>("t"), Options());
  // The brace list fills Method, Url, Headers and Body in that order, the same order the
  // designated-initializer requests below use.
  auto response = http.Do(ctx_, {"GET", Url("/any"), {{"X-One", "1"}}, {}});
  ASSERT_TRUE(response.ok()) << response.error().Message();
  EXPECT_EQ(response->Status, 202);
  EXPECT_EQ(response->Body, big);
}

TEST_F(HttpClientTest, ServerWithoutTrustedCertificateIsRefused) {
  HttpClientOptions o = Options();
  // The CA file is a freshly made self-signed certificate unrelated to the one the server
  // presents, so verifying the server must fail.
  o.CaFile = dir_.File("other-ca.pem");
  testing::WriteTestCertificate(o.CaFile, dir_.File("other-key.pem"));
  HttpClient http(std::make_shared<testing::FixedToken>("t"), o);
  auto response = http.Do(ctx_, {"GET", Url("/v1/status"), {}, {}});
  EXPECT_FALSE(response.ok());
  // An empty request list shows the failed handshake stopped the request before any of it reached
  // the server.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpClientTest, PlainHttpIsRefusedBeforeAnythingIsSent) {
  testing::LoopbackHttpServer plain;
  HttpClient http(std::make_shared<testing::FixedToken>("t"), Options());
  // The http scheme must be rejected before connecting; the plain server counts anything that
  // reaches it.
  const std::string url = "http://127.0.0.1:" + std::to_string(plain.Port()) + "/v1/status";
  auto response = http.Do(ctx_, {"GET", url, {}, {}});
  ASSERT_FALSE(response.ok());
  // The error must name the method and the quoted URL.
  EXPECT_THAT(response.error().Message(), HasSubstr("GET \"" + url + "\""));
  EXPECT_EQ(plain.Requests(), 0);
}

struct RedirectCase {
  std::string title;
  bool plain;  // to the plain-HTTP server, else to the second HTTPS one
};

TEST_F(HttpClientTest, RedirectsAreAnsweredNotFollowed) {
  // Both targets would accept: only following the redirect could reach them.
  testing::LoopbackHttpsServer second(server_.Certificate());
  testing::LoopbackHttpServer plain;
  HttpClientOptions o = Options();
  o.Resolve.push_back("proxy.ovel.test:" + std::to_string(second.Port()) + ":127.0.0.1");
  HttpClient http(std::make_shared<testing::FixedToken>("t"), o);
  // One case per redirect target, both through the same client.
  for (const RedirectCase& c : {RedirectCase{"https", false}, RedirectCase{"plain", true}}) {
    SCOPED_TRACE(c.title);
    const std::string target =
        c.plain ? "http://127.0.0.1:" + std::to_string(plain.Port()) + "/v1/files"
                : "https://proxy.ovel.test:" + std::to_string(second.Port()) + "/v1/files";
    // The responder captures target by reference; it runs on a server thread during Do, which
    // returns before the loop variable goes away.
    server_.SetResponder([&](const auto&) { return Reply{307, "", "text/plain", {{"Location", target}}}; });
    auto response = http.Do(ctx_, {"PUT", Url("/v1/files"), {}, "bytes"});
    ASSERT_TRUE(response.ok()) << response.error().Message();
    // A 307 comes back as an ordinary successful response carrying its status, not as an error.
    EXPECT_EQ(response->Status, 307);
  }
  EXPECT_TRUE(second.Requests().empty());
  EXPECT_EQ(plain.Requests(), 0);
}

TEST_F(HttpClientTest, ReadsOnlyAsMuchOfTheReplyAsTheRequestAsksFor) {
  // Past MaxResponseBytes, so only a request that does not read it all can succeed.
  const std::string big(200000, 'q');
  server_.SetResponder([&](const auto&) { return Reply{200, big, "text/plain"}; });
  HttpClientOptions o = Options();
  // 1000 bytes is far below the 200000-byte body, so any request that read the whole reply would
  // fail as oversized, as OversizedReplyFails shows.
  o.MaxResponseBytes = 1000;
  HttpClient http(std::make_shared<testing::FixedToken>("t"), o);

  // kNone asks for no body: only the status comes back, and both Body and Excerpt stay empty.
  const net::Request none{
      .Method = "GET", .Url = Url("/v1/status"), .Reply = net::ReplyBody::kNone};
  auto status = http.Do(ctx_, none);
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_EQ(status->Status, 200);
  EXPECT_TRUE(status->Body.empty());
  EXPECT_TRUE(status->Excerpt.empty());

  // kPrefix reads just PrefixBytes of the reply: Body gets kReplyExcerptReadBytes bytes, and
  // Excerpt gets the first kReplyExcerptBytes of them.
  const net::Request excerpt{.Method = "PUT",
                             .Url = Url("/v1/files"),
                             .Body = "x",
                             .Reply = net::ReplyBody::kPrefix,
                             .PrefixBytes = kReplyExcerptReadBytes};
  auto upload = http.Do(ctx_, excerpt);
  ASSERT_TRUE(upload.ok()) << upload.error().Message();
  EXPECT_EQ(upload->Status, 200);
  EXPECT_EQ(upload->Body, big.substr(0, kReplyExcerptReadBytes));
  EXPECT_EQ(upload->Excerpt, big.substr(0, kReplyExcerptBytes));

  // The same client still works after transfers it ended early.
  server_.SetResponder([](const auto&) { return Reply{204, "", "text/plain"}; });
  auto after = http.Do(ctx_, {"GET", Url("/v1/status"), {}, {}});
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(after->Status, 204);
}

TEST_F(HttpClientTest, ExcerptMasksTheTokenAndHeaderValues) {
  const std::string token = "secret-bearer-token-value";
  const std::string key = "0123456789abcdef0123456789abcdef";
  server_.SetResponder([&](const RecordedRequestT& r) {
    // The server echoes the Authorization and X-Api-Key values back, preceded by an ESC byte and
    // with a CR LF pair between them.
    return Reply{400, "\x1b[31mgot " + r.Authorization + "\r\nkey=" + r.ApiKey, "text/plain"};
  });
  HttpClient http(std::make_shared<testing::FixedToken>(token), Options());
  auto response = http.Do(ctx_, {.Method = "PUT",
                                 .Url = Url("/v1/files"),
                                 .Headers = {{"X-Api-Key", key}},
                                 .Body = "x",
                                 .Reply = net::ReplyBody::kPrefix,
                                 .PrefixBytes = kReplyExcerptReadBytes});
  ASSERT_TRUE(response.ok()) << response.error().Message();
  // In the expected excerpt the ESC byte is dropped, the CR LF pair becomes one space, and both
  // the bearer token and the key value are replaced by ***.
  EXPECT_EQ(response->Excerpt, "[31mgot Bearer *** key=***");
}

TEST_F(HttpClientTest, OversizedReplyFails) {
  server_.SetResponder([](const auto&) { return Reply{200, std::string(5000, 'x')}; });
  HttpClientOptions o = Options();
  // A 5000-byte body against a 1000-byte cap; the error message must name the cap.
  o.MaxResponseBytes = 1000;
  HttpClient http(std::make_shared<testing::FixedToken>("t"), o);
  auto response = http.Do(ctx_, {"GET", Url("/big"), {}, {}});
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().Message(), HasSubstr("larger than 1000 bytes"));
}

TEST_F(HttpClientTest, HeaderInjectionIsRefusedBeforeSending) {
  HttpClient http(std::make_shared<testing::FixedToken>("t"), Options());
  // A CR LF inside a header value would start a second header line, X-B, so Do must fail.
  EXPECT_FALSE(http.Do(ctx_, {"GET", Url("/"), {{"X-A", "v\r\nX-B: w"}}, {}}).ok());
  // The same CR LF inside the token must also fail, and the error must not echo the token's
  // content, which is checked by the absence of X-B.
  HttpClient bad_token(std::make_shared<testing::FixedToken>("t\r\nX-B: w"), Options());
  auto response = bad_token.Do(ctx_, {"GET", Url("/"), {}, {}});
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().Message(), ::testing::Not(HasSubstr("X-B")));
  // Neither attempt reached the server.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpClientTest, CancelledContextSendsNothing) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The context is already cancelled when Do is called, so Do must return Canceled without sending
  // anything.
  cancel();
  HttpClient http(std::make_shared<testing::FixedToken>("t"), Options());
  auto response = http.Do(ctx, {"GET", Url("/"), {}, {}});
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().Is(base::Context::Canceled()));
  EXPECT_TRUE(server_.Requests().empty());
}

// A token source whose refresh hangs until its context ends (at most 10 s, so a regression fails
// rather than hangs), as a refresh does when the token service never answers.
class hangingRefresh final : public TokenSource {
 public:
  // Sets entered_ and wakes WaitEntered, then registers an OnDone callback that takes mu_ before
  // notifying. Because of that lock, a cancel landing between the predicate check and the wait
  // cannot be missed.
  base::Result<std::string> Token(const base::Context& ctx) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    const uint64_t watch = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    // Waits at most 10 s; it returns with mu_ held, whether the context ended or the time ran out.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ctx.Done(); });
    lock.unlock();
    // The callback is removed only after mu_ is released, so RemoveOnDone is never called while
    // holding the lock the callback needs.
    ctx.RemoveOnDone(watch);
    // The context's error is wrapped, and the test below still expects Is(Canceled) to match
    // through the wrap.
    if (ctx.Done()) return ctx.Err().Wrap("failed to refresh token");
    // Reached only when the 10 s wait ran out without the context ending.
    return base::Error::New("refresh never ended");
  }
  // Blocks for at most 10 s until Token has been entered; returns false on timeout.
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;  // guarded by mu_
};

// The token refresh runs under the request's context: cancelling the upload that waits on it ends
// the refresh at once, so a quit never waits out a hung token service.
TEST_F(HttpClientTest, CancelledRequestCancelsTheTokenRefreshItWaitsOn) {
  auto tokens = std::make_shared<hangingRefresh>();
  HttpClient http(tokens, Options());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Do runs on another thread, so this thread can cancel while Do is blocked inside Token; the
  // lambda holds its own copy of the context.
  auto upload = std::async(std::launch::async, [&http, c = ctx, this] {
    return http.Do(c, {"PUT", Url("/upload"), {}, "bytes"});
  });
  // Cancelling only after the refresh has started makes the cancel hit the hung refresh rather
  // than a request not yet begun.
  ASSERT_TRUE(tokens->WaitEntered());
  cancel();
  // 3 s is less than the refresh's 10 s limit, so a ready future means the cancel ended the
  // refresh, not the timeout.
  ASSERT_EQ(upload.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  auto response = upload.get();
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().Is(base::Context::Canceled())) << response.error().Message();
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace ovel::sync
