#include "net/http_client.h"

#include <dlfcn.h>
#include <netdb.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <string>

#include "early_answer_server.h"
#include "support/gate.h"
#include "support/temp_dir.h"
#include "sync/loopback_https_server.h"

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
using ::testing::Not;
using sync::testing::LoopbackHttpsServer;
using sync::testing::Reply;

class HttpClientTest : public ::testing::Test {
 protected:
  ClientOptions Options() const {
    ClientOptions o;
    o.CaFile = server_.CaFile();
    o.Resolve = server_.Resolve();
    o.UseEnvironmentProxy = false;
    o.Timeout = std::chrono::seconds(20);
    return o;
  }
  std::string Url(const std::string& path) const {
    return "https://proxy." + server_.Domain() + path;
  }

  ovel::testing::TempDir dir_;
  LoopbackHttpsServer server_{dir_.Path()};
  base::Context ctx_ = base::Context::Background();
};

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

struct earlyCase {
  int status;
  bool fails;
};

// A service that answers before it has read the body: a success cannot be trusted (it never had
// the bytes), a refusal is still the service's answer.
TEST_F(HttpClientTest, ASuccessBeforeTheWholeBodyWasSentIsAFailure) {
  const std::string body(8u << 20, 'b');  // far more than the socket buffers hold
  for (const earlyCase& c : {earlyCase{201, true}, earlyCase{200, true}, earlyCase{413, false}}) {
    SCOPED_TRACE(c.status);
    testing::EarlyAnswerServer early(server_.CaFile(), server_.Certificate().Key, c.status);
    ClientOptions o = Options();
    const std::string port = std::to_string(early.Port());
    o.Resolve = {"proxy.ovel.test:" + port + ":127.0.0.1"};
    Client client(o);
    const std::string url = "https://proxy.ovel.test:" + port + "/v1/files";
    base::Result<Response> response = client.Do(ctx_, {"PUT", url, {}, body});
    EXPECT_EQ(early.Early(), 1);
    if (c.fails) {
      ASSERT_FALSE(response.ok()) << "status " << response->Status << " taken for the whole body";
      EXPECT_THAT(response.error().Message(), HasSubstr("PUT \"" + url + "\""));
      EXPECT_THAT(response.error().Message(), HasSubstr("of 8388608 body bytes were sent"));
    } else if (response.ok()) {
      EXPECT_EQ(response->Status, c.status);
    }
  }
}

TEST_F(HttpClientTest, AWholeBodyAndItsAnswerGoThrough) {
  std::string got;
  server_.SetResponder([&](const sync::testing::RecordedRequest& r) {
    got = r.Body;
    return Reply{201, "taken", "text/plain"};
  });
  Client client(Options());
  const std::string body(3u << 20, 'w');
  base::Result<Response> response = client.Do(ctx_, {"PUT", Url("/v1/files"), {}, body});
  ASSERT_TRUE(response.ok()) << response.error().Message();
  EXPECT_EQ(response->Status, 201);
  EXPECT_EQ(response->Body, "taken");
  EXPECT_EQ(got, body);
}

struct headerCase {
  std::string title;
  Header header;
};

// One set of checks for every caller: nothing that could end a header early or add another is
// sent, and the refusal never quotes the value.
TEST_F(HttpClientTest, HeadersThatCouldSplitTheRequestAreRefusedBeforeSending) {
  Client client(Options());
  for (const headerCase& c : {
           headerCase{"CR LF in a value", {"X-A", "v\r\nX-Secret: w"}},
           headerCase{"LF in a value", {"X-A", "v\nX-Secret: w"}},
           headerCase{"NUL in a value", {"X-A", std::string("v\0X-Secret", 10)}},
           headerCase{"colon in a name", {"X-A: X-Secret", "v"}},
           headerCase{"line break in a name", {"X-A\r\nX-Secret", "v"}},
           headerCase{"empty name", {"", "X-Secret"}},
       }) {
    SCOPED_TRACE(c.title);
    base::Result<Response> response = client.Do(ctx_, {"GET", Url("/"), {c.header}, {}});
    ASSERT_FALSE(response.ok());
    EXPECT_THAT(response.error().Message(), Not(HasSubstr("X-Secret")));
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpClientTest, TheRequestIsNamedAsTheCallerSays) {
  Client client(Options());
  Request r{"POST", "http://127.0.0.1:1/v1/token?key=secret-key", {}, "x"};
  r.What = "Post \"http://127.0.0.1:1/v1/token\"";
  base::Result<Response> response = client.Do(ctx_, r);
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().Message(), HasSubstr(r.What + ": "));
  EXPECT_THAT(response.error().Message(), Not(HasSubstr("secret-key")));
}

}  // namespace
}  // namespace ovel::net
