// Requests abandoned while a name lookup never answers: the lookup is the program's own
// getaddrinfo, which holds "*.hang.test" until the test lets it go.
#include "net/http_client.h"

#include <dlfcn.h>
#include <netdb.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/gate.h"
#include "support/https_client_fixture.h"

namespace {

// Name lookups of "*.hang.test" wait here, as on a network whose resolver never answers, until
// the test ends them (or 20 s have passed, so a regression fails rather than hangs).
struct hungResolver {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;        // guarded by mu
  bool released = false;  // guarded by mu
};
hungResolver& resolver() {
  static hungResolver r;
  return r;
}

// Ends every hung lookup for good.
void releaseLookups() {
  std::lock_guard lock(resolver().mu);
  resolver().released = true;
  resolver().cv.notify_all();
}

bool hangs(const char* node) {
  const std::string_view n = node ? node : "";
  return n.size() > 10 && n.substr(n.size() - 10) == ".hang.test";
}

}  // namespace

// Takes the place of the C library's lookup for libcurl's resolver thread (the program's own
// definition comes first); every other name goes to the real one.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  if (hangs(node)) {
    hungResolver& r = resolver();
    std::unique_lock lock(r.mu);
    ++r.entered;
    r.cv.notify_all();
    r.cv.wait_for(lock, std::chrono::seconds(20), [&] { return r.released; });
    return EAI_AGAIN;
  }
  using fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static fn real = reinterpret_cast<fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, res);
}

namespace ovel::net {
namespace {

// A request on a thread of its own whose end the test can await with a bound.
class backgroundRequest {
 public:
  backgroundRequest(const Client& client, base::Context ctx, Request request)
      : thread_([this, &client, ctx = std::move(ctx), request = std::move(request)] {
          base::Result<Response> r = client.Do(ctx, request);
          std::lock_guard lock(mu_);
          result_.emplace(std::move(r));
          cv_.notify_all();
        }) {}
  // The result, or nothing when the request has not ended within limit.
  std::optional<base::Result<Response>> WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [this] { return result_.has_value(); });
    return result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Result<Response>> result_;  // guarded by mu_
  std::jthread thread_;                           // last: joined before the rest goes
};

using ::testing::HasSubstr;

using HttpClientTest = ::ovel::testing::HttpsClientFixture;

struct lookupCase {
  std::string title;
  bool cancel;  // else the client's time limit ends the request
};

// Neither a quit nor the time limit waits for a lookup that never ends.
TEST_F(HttpClientTest, ARequestStuckInANameLookupEndsAtOnce) {
  for (const lookupCase& c : {lookupCase{"cancelled", true}, lookupCase{"time limit", false}}) {
    SCOPED_TRACE(c.title);
    ClientOptions o = Options();
    o.Resolve.clear();
    o.Timeout = c.cancel ? std::chrono::seconds(20) : std::chrono::milliseconds(300);
    Client client(o);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    int before = 0;
    {
      std::lock_guard lock(resolver().mu);
      before = resolver().entered;
    }
    backgroundRequest request(client, ctx,
                              {"PUT", "https://proxy.ovel.hang.test/v1/files", {}, "bytes"});
    {
      std::unique_lock lock(resolver().mu);
      ASSERT_TRUE(resolver().cv.wait_for(lock, std::chrono::seconds(10),
                                         [&] { return resolver().entered > before; }));
    }
    if (c.cancel) cancel();
    std::optional<base::Result<Response>> ended = request.WaitFor(std::chrono::seconds(3));
    if (!ended) releaseLookups();  // so the failure is reported now, not in 20 s
    ASSERT_TRUE(ended) << "the request waited for the lookup";
    base::Result<Response> response = std::move(*ended);
    ASSERT_FALSE(response.ok());
    if (c.cancel) {
      EXPECT_TRUE(response.error().Is(base::Context::Canceled())) << response.error().Message();
    } else {
      EXPECT_THAT(response.error().Message(), HasSubstr("time limit"));
    }
  }
  releaseLookups();
}

// A transfer abandoned in flight leaves its handle behind; one that ran its course gives it back
// for the next request.
TEST_F(HttpClientTest, OnlyATransferThatRanItsCourseIsPooledAgain) {
  // Shared with the server's thread, which may still be leaving it when the test ends.
  auto gate = std::make_shared<::ovel::testing::Gate>();
  server_.SetResponder([gate](const sync::testing::RecordedRequest& r) {
    if (r.Path == "/held") gate->Enter();
    return sync::testing::Reply{200, "late"};
  });
  Client client(Options());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  backgroundRequest held(client, ctx, {"GET", Url("/held"), {}, {}});
  ASSERT_TRUE(gate->WaitEntered());
  cancel();
  std::optional<base::Result<Response>> ended = held.WaitFor(std::chrono::seconds(5));
  gate->Release();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(ended->ok());
  EXPECT_TRUE(ended->error().Is(base::Context::Canceled())) << ended->error().Message();
  EXPECT_EQ(client.IdleTransfers(), 0u) << "the abandoned transfer's handle was pooled";

  base::Result<Response> next = client.Do(ctx_, {"GET", Url("/next"), {}, {}});
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(client.IdleTransfers(), 1u);
}

}  // namespace
}  // namespace ovel::net
