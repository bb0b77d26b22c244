#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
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

// Answers the sign-in mail at once and holds every code exchange until its context ends (at most
// 20 s, so a regression fails instead of hanging).
class heldExchange final : public HttpClient {
 public:
  base::Result<HttpResponse> Post(const base::Context& ctx, const HttpRequest& r) override {
    if (r.Url.find("signInWithEmailLink") == std::string::npos) return HttpResponse{200, ""};
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    const uint64_t watch = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    cv_.wait_for(lock, 20s, [&] { return ctx.Done(); });
    lock.unlock();
    ctx.RemoveOnDone(watch);
    cancelled_ = ctx.Done();
    return base::Error::New("Post: held exchange ended");
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [this] { return entered_; });
  }
  bool Cancelled() const { return cancelled_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;  // guarded by mu_
  std::atomic<bool> cancelled_{false};
};

// The agent quits while the browser's callback waits on the code exchange: the exchange is
// cancelled at once and nothing runs into a half-destroyed authenticator, whether the quit
// cancels the agent's context or destroys the authenticator outright.
TEST(AuthenticatorConcurrency, QuitDuringACodeExchangeEndsItAtOnce) {
  enum class Quit { kCancelAgentContext, kDestroyAuthenticator };
  for (Quit quit : {Quit::kCancelAgentContext, Quit::kDestroyAuthenticator}) {
    SCOPED_TRACE(quit == Quit::kCancelAgentContext ? "cancel" : "destroy");
    testing::LogLines log;
    auto http = std::make_shared<heldExchange>();
    auto [agent_ctx, end_agent] = base::Context::WithCancel(base::Context::Background());
    std::weak_ptr<server> callback_server;
    AuthenticatorOptions o;
    o.Storage = std::make_shared<testing::memoryStorage>();
    o.Lifetime = agent_ctx;
    o.MakeServer = [&callback_server](base::Logger l, Callback cb) {
      auto s = NewServer(std::move(l), std::move(cb));
      callback_server = s;
      return s;
    };
    auto a = NewAuthenticator(log.Logger(), http, "", o);
    ASSERT_TRUE(a->Login(base::Context::Background(), "c@d.example").ok());
    base::Result<std::string> address = callback_server.lock()->Start();
    ASSERT_TRUE(address.ok());

    auto browser = std::async(std::launch::async, [a = *address] {
      auto res = testing::LoopbackClient(testing::PortOf(a))
                     ->Get(testing::CallbackPath(a, "oobCode=one-time"));
      return res ? res->status : -1;
    });
    ASSERT_TRUE(http->WaitEntered());
    auto quitting = std::async(std::launch::async, [&, q = quit] {
      if (q == Quit::kCancelAgentContext) {
        end_agent();
      } else {
        a.reset();
      }
    });
    ASSERT_EQ(quitting.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(browser.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(http->Cancelled());
    EXPECT_EQ(browser.get(), 200);  // the error page
    a.reset();
    EXPECT_TRUE(callback_server.expired());
    EXPECT_EQ(log.Count("\"Failed to handle OOB code\""), 1);
    EXPECT_EQ(log.Count("Failed to shutdown auth server gracefully"), 0);
  }
}

// Once the agent's context has ended, a Login starts no callback server and mails nothing.
TEST(AuthenticatorConcurrency, LoginAfterTheAgentEndedStartsNothing) {
  testing::LogLines log;
  auto http = std::make_shared<scriptedHttp>("x.y.z");
  auto server_ = std::make_shared<testing::fakeServer>();
  auto [agent_ctx, end_agent] = base::Context::WithCancel(base::Context::Background());
  AuthenticatorOptions o;
  o.Storage = std::make_shared<testing::memoryStorage>();
  o.Lifetime = agent_ctx;
  o.MakeServer = [&](base::Logger, Callback) { return server_; };
  auto a = NewAuthenticator(log.Logger(), http, "", o);
  end_agent();
  base::Error err = a->Login(base::Context::Background(), "c@d.example");
  EXPECT_TRUE(err.Is(base::Context::Canceled())) << err.Message();
  EXPECT_EQ(server_->Starts(), 0);
  EXPECT_EQ(http->Requests(), 0);
}

}  // namespace
}  // namespace ovel::auth
