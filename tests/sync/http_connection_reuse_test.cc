/*
 * Checks that HttpClient keeps one connection for requests made one after another, and does not
 * reuse the connection of a request that failed. Connections are told apart by the client port the
 * loopback server records with each request.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "loopback_https_server.h"
#include "sync/http_client.h"
#include "support/eventually.h"
#include "support/https_client_fixture.h"
#include "sync_test_support.h"

namespace ovel::sync {
namespace {

using testing::Reply;

// A token source that always returns "t" at once.
class token final : public TokenSource {
 public:
  base::Result<std::string> Token(const base::Context&) override { return std::string("t"); }
};

class ConnectionReuseTest : public ::ovel::testing::HttpsClientFixture {
 protected:
  std::string Url() const { return HttpsClientFixture::Url("/v1/files"); }
};

TEST_F(ConnectionReuseTest, RequestsInTurnShareOneConnection) {
  HttpClient http(std::make_shared<token>(), Options());
  for (const char* method : {"GET", "PUT", "PUT"}) {
    // Every request, the GET included, carries a 70000-byte body.
    auto r = http.Do(ctx_, {method, Url(), {}, std::string(70000, 'b')});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Status, 200);
  }
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].RemotePort, requests[0].RemotePort);
  EXPECT_EQ(requests[2].RemotePort, requests[0].RemotePort);
  EXPECT_EQ(requests[2].Body, std::string(70000, 'b')) << "a reused handle sends its own body";
}

TEST_F(ConnectionReuseTest, ConnectionOfAFailedRequestIsNotReused) {
  // The first request outlasts its time limit while the server holds the reply back.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int answered = 0;
  server_.SetResponder([&](const auto&) {
    std::unique_lock lock(mu);
    // Only the first call blocks until release is set; answered counts calls and is read and
    // changed under mu.
    if (answered++ == 0) cv.wait(lock, [&] { return release; });
    return Reply{};
  });
  // A 300 ms time limit, so the first request fails while its reply is held back.
  HttpClient http(std::make_shared<token>(), Options(std::chrono::milliseconds(300)));
  auto failed = http.Do(ctx_, {"GET", Url(), {}, {}});
  ASSERT_FALSE(failed.ok());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Waits until the server's record holds exactly the first request before sending the next.
  ASSERT_TRUE(::ovel::testing::Eventually([&] { return server_.Requests().size() == 1; }));
  auto next = http.Do(ctx_, {"GET", Url(), {}, {}});
  ASSERT_TRUE(next.ok()) << next.error().Message();
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Different client ports mean the second request opened a new connection.
  EXPECT_NE(requests[1].RemotePort, requests[0].RemotePort);
}

}  // namespace
}  // namespace ovel::sync
