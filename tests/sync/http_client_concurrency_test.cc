/*
 * Checks how HttpClient ends a request that is still waiting on the loopback HTTPS server. The
 * responder parks every request in a Gate. One test cancels the context once the request is known
 * to be in flight; the other relies on a short client time limit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "loopback_https_server.h"
#include "support/gate.h"
#include "support/https_client_fixture.h"
#include "sync/http_client.h"
#include "sync_test_support.h"

namespace ovel::sync {
namespace {

using ::testing::HasSubstr;
using testing::LoopbackHttpsServer;
using testing::Reply;
using testing::TempDir;

// Holds every request on the server until released (or 10 s have passed), so a request is
// reliably in flight while the test acts.
using gate = ::ovel::testing::Gate;

class HttpClientInFlightTest : public ::testing::Test {
 protected:
  HttpClientInFlightTest() {
    // Every request blocks inside the responder until the gate is released, so the client never
    // gets a reply on its own.
    server_.SetResponder([this](const auto&) {
      gate_.Enter();
      return Reply{200, "late"};
    });
  }
  // The destructor body runs before any member is destroyed. A handler parked in the gate
  // therefore returns now, before server_ is torn down, rather than after its own 10 s wait.
  ~HttpClientInFlightTest() override { gate_.Release(); }

  HttpClientOptions Options() const { return ::ovel::testing::LoopbackClientOptions(server_); }
  std::string Url() const { return "https://proxy." + server_.Domain() + "/v1/status"; }

  // gate_ is declared first, so it is destroyed last and outlives the server's responder that uses
  // it. dir_ comes before server_, which is built on its path.
  gate gate_;
  TempDir dir_;
  LoopbackHttpsServer server_{dir_.Path()};
};

TEST_F(HttpClientInFlightTest, CancellationAbandonsRequestInFlight) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The context is cancelled only after the request has reached the server. The jthread joins when
  // the test body ends.
  std::jthread canceller([this, cancel = cancel] {
    if (gate_.WaitEntered()) cancel();
  });
  HttpClientOptions o = Options();
  o.Timeout = std::chrono::seconds(30);
  HttpClient http(std::make_shared<testing::FixedToken>(), o);
  auto started = std::chrono::steady_clock::now();
  auto response = http.Do(ctx, {"GET", Url(), {}, {}});
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().Is(base::Context::Canceled())) << response.error().Message();
  // Well before both the server's release and the client's own limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
}

TEST_F(HttpClientInFlightTest, RequestPastItsTimeLimitFails) {
  HttpClientOptions o = Options();
  // The server holds every request until release, so the 300 ms client limit always runs out
  // first.
  o.Timeout = std::chrono::milliseconds(300);
  HttpClient http(std::make_shared<testing::FixedToken>(), o);
  auto response = http.Do(base::Context::Background(), {"GET", Url(), {}, {}});
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().Message(), HasSubstr("time limit"));
}

}  // namespace
}  // namespace ovel::sync
