#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "auth/authenticator.h"
#include "auth_test_support.h"
#include "authenticator_fakes.h"

namespace ovel::auth {
namespace {

using namespace std::chrono_literals;

// Answers every request at once from memory: the sign-in mail, the code exchange and refreshes.
class scriptedHttp final : public HttpClient {
 public:
  explicit scriptedHttp(std::string id_token) : id_token_(std::move(id_token)) {}
  base::Result<HttpResponse> Post(const base::Context&, const HttpRequest& r) override {
    const int n = ++requests_;
    if (r.Url.find("/email?") != std::string::npos) return HttpResponse{200, ""};
    if (r.Url.find("signInWithEmailLink") != std::string::npos) {
      return HttpResponse{200, R"({"idToken":")" + id_token_ +
                                   R"(","refreshToken":"r","expiresIn":"3600"})"};
    }
    return HttpResponse{200, R"({"id_token":")" + id_token_ + R"(","refresh_token":"r)" +
                                 std::to_string(n) + R"(","expires_in":"3600"})"};
  }
  int Requests() const { return requests_; }

 private:
  const std::string id_token_;
  std::atomic<int> requests_{0};
};

TEST(AuthenticatorConcurrency, ParallelTokenCallsAllGetAValidTokenWhileOthersRead) {
  base::ManualClock clock;
  testing::LogLines log;
  auto storage = std::make_shared<testing::memoryStorage>();
  const std::string jwt = testing::Jwt(R"({"email":"a@b.example","domain":"b.example"})");
  Token expired{jwt, "Bearer", "r0", clock.WallNow() - 1h, 0};
  ASSERT_TRUE(storage->Save("run.ovel.agent", "oauth_token", *EncodeToken(expired)).ok());
  auto http = std::make_shared<scriptedHttp>(jwt);
  AuthenticatorOptions o;
  o.Clock = &clock;
  o.Storage = storage;
  o.MakeServer = [](base::Logger, Callback) { return std::make_shared<testing::fakeServer>(); };
  auto a = NewAuthenticator(log.Logger(), http, "", o);

  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < 4; ++i) {
      workers.emplace_back([&] {
        for (int k = 0; k < 20; ++k) {
          auto t = a->Token(base::Context::Background());
          if (t.ok() && t->AccessToken == jwt) ++ok;
        }
      });
      workers.emplace_back([&] {
        for (int k = 0; k < 20; ++k) {
          EXPECT_EQ(a->GetDomain(), "b.example");
          EXPECT_EQ(a->GetEmail(), "a@b.example");
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 80);
  // Every caller that found the record expired refreshed; once one refresh landed, none did.
  EXPECT_GE(http->Requests(), 1);
  EXPECT_LE(http->Requests(), 4);
  EXPECT_EQ(a->UpdateChannel().C().Size(), 1u);
}

TEST(AuthenticatorConcurrency, SignInThroughTheRealCallbackServerThenShutDown) {
  base::ManualClock clock;
  testing::LogLines log;
  const std::string jwt = testing::Jwt(R"({"email":"c@d.example"})");
  std::weak_ptr<server> callback_server;
  AuthenticatorOptions o;
  o.Clock = &clock;
  o.Storage = std::make_shared<testing::memoryStorage>();
  o.MakeServer = [&callback_server](base::Logger l, Callback cb) {
    auto s = NewServer(std::move(l), std::move(cb));
    callback_server = s;
    return s;
  };
  auto a = NewAuthenticator(log.Logger(), std::make_shared<scriptedHttp>(jwt), "", o);

  // A relay worker that re-reads the address on every signal, as the menu's relay does.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> signed_in{false};
  std::jthread relay([&, c = ctx] {
    while (a->UpdateChannel().Wait(c)) {
      if (a->GetEmail() == "c@d.example" && a->Token(base::Context::Background()).ok()) signed_in = true;
    }
  });

  ASSERT_TRUE(a->Login(base::Context::Background(), "c@d.example").ok());
  // Start answers the address it already listens on, with the state of the newest link.
  base::Result<std::string> address = callback_server.lock()->Start();
  ASSERT_TRUE(address.ok());
  auto client = testing::LoopbackClient(testing::PortOf(*address));
  auto res = client->Get(testing::CallbackPath(*address, "oobCode=one-time"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!signed_in && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(signed_in);
  cancel();
  relay.join();
  a.reset();  // shuts the callback server down and joins its workers
  EXPECT_TRUE(callback_server.expired());
}

}  // namespace
}  // namespace ovel::auth
