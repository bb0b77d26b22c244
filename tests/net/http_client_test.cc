#include "net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "early_answer_server.h"
#include "support/https_client_fixture.h"

namespace ovel::net {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using sync::testing::Reply;

using HttpClientTest = ::ovel::testing::HttpsClientFixture;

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

struct refusedCase {
  std::string option;  // libcurl's name
  std::string title;   // what the request would lose
};

// A libcurl that refuses an option a guarantee rests on must not send the request without it:
// the request ends with an error naming the option, and nothing reaches the service.
TEST_F(HttpClientTest, ARefusedSecurityOptionEndsTheRequestWithItsError) {
  for (const refusedCase& c : {
           refusedCase{"PROTOCOLS_STR", "HTTPS only"},
           refusedCase{"REDIR_PROTOCOLS_STR", "HTTPS only after a redirect"},
           refusedCase{"FOLLOWLOCATION", "no redirects"},
           refusedCase{"QUICK_EXIT", "a cancelled lookup returns at once"},
           refusedCase{"CAINFO", "only the given authorities are trusted"},
           refusedCase{"SSL_VERIFYPEER", "the certificate is verified"},
           refusedCase{"SSL_VERIFYHOST", "the certificate names the host"},
           refusedCase{"TIMEOUT_MS", "one time limit"},
           refusedCase{"WRITEFUNCTION", "the reply's size limit"},
           refusedCase{"PROXY", "no proxy from the environment"},
       }) {
    SCOPED_TRACE(c.title);
    ClientOptions o = Options();
    o.RefuseOption = [&](std::string_view name) { return name == c.option; };
    Client client(o);
    base::Result<Response> response = client.Do(ctx_, {"PUT", Url("/v1/files"), {}, "bytes"});
    ASSERT_FALSE(response.ok()) << "sent without " << c.option;
    EXPECT_THAT(response.error().Message(),
                HasSubstr("PUT \"" + Url("/v1/files") + "\": libcurl refused option " + c.option));
  }
  EXPECT_TRUE(server_.Requests().empty());

  // The seam refuses only what it names: the same client options without it send.
  Client client(Options());
  base::Result<Response> response = client.Do(ctx_, {"PUT", Url("/v1/files"), {}, "bytes"});
  ASSERT_TRUE(response.ok()) << response.error().Message();
  EXPECT_EQ(server_.Requests().size(), 1u);
}

}  // namespace
}  // namespace ovel::net
