/*
 * Exercises the upload client against a loopback HTTPS server that records each request and
 * answers with whatever reply a test sets. The fixture wires a switchable fake token source into
 * an HttpClient and builds the client on it. Each test calls HealthCheck, UploadFile or
 * GetTeamApplications, then checks the result and the recorded method, path, host, bearer token
 * and proxy key. Separate tests pin BuildFileForm's multipart bytes and how refused replies are
 * quoted. Others check that a bad domain or a missing token stops the client before any request
 * leaves it.
 */
#include "sync/upload_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "loopback_https_server.h"
#include "ovel/build_config.h"
#include "support/https_client_fixture.h"
#include "sync/http_client.h"
#include "sync_test_support.h"

namespace ovel::sync {
namespace {

using ::testing::HasSubstr;
using testing::LogLines;
using testing::LoopbackHttpsServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::TempDir;

// A token source whose answer can be switched to an error mid-test; it counts calls so tests can
// prove no token was asked for.
class fakeTokens final : public TokenSource {
 public:
  base::Result<std::string> Token(const base::Context&) override {
    // calls is atomic, so it is bumped outside the lock and read by tests without one.
    ++calls;
    std::lock_guard lock(mu);
    return answer;
  }
  void Fail(base::Error e) {
    std::lock_guard lock(mu);
    answer = std::move(e);
  }
  std::atomic<int> calls{0};

 private:
  std::mutex mu;
  // Starts as a working token, so the expected header is "Bearer id-token-1" until Fail is called.
  base::Result<std::string> answer{std::string("id-token-1")};
};

class UploadClientTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ exists when server_ takes its path, and
  // tokens_ is already set when the body builds http_ on it.
  UploadClientTest() : server_(dir_.Path()) {
    http_ = std::make_shared<HttpClient>(tokens_, ::ovel::testing::LoopbackClientOptions(server_));
    client_ = NewClient(log_.Logger(), http_);
  }

  void Answer(Reply reply) {
    // The same reply is returned for every request until another responder is set.
    server_.SetResponder([reply](const RecordedRequest&) { return reply; });
  }
  // Also asserts that exactly one request was made; with none it returns an empty record, so later
  // checks fail instead of reading past the end.
  RecordedRequest OnlyRequest() {
    auto requests = server_.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.front();
  }

  TempDir dir_;
  LogLines log_;
  LoopbackHttpsServer server_;
  std::shared_ptr<fakeTokens> tokens_ = std::make_shared<fakeTokens>();
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<client> client_;
  base::Context ctx_ = base::Context::Background();
};

struct healthCase {
  int status;
  bool healthy;
};

class HealthCheckStatusTest : public UploadClientTest,
                              public ::testing::WithParamInterface<healthCase> {};

// Any status from 200 to 299 is healthy. A 302 is not followed and fails like a 404 or 503, with
// the status in both the error text and the logged response line.
TEST_P(HealthCheckStatusTest, OnlyTwoHundredsAreHealthy) {
  Answer({GetParam().status, "ignored", "text/plain"});
  base::Result<bool> healthy = client_->HealthCheck(ctx_, server_.Domain());
  if (GetParam().healthy) {
    ASSERT_TRUE(healthy.ok()) << healthy.error().Message();
    EXPECT_TRUE(*healthy);
  } else {
    ASSERT_FALSE(healthy.ok());
    EXPECT_THAT(healthy.error().Message(), HasSubstr(std::to_string(GetParam().status)));
  }
  RecordedRequest r = OnlyRequest();
  EXPECT_EQ(r.Method, "GET");
  EXPECT_EQ(r.Path, "/v1/status");
  EXPECT_THAT(r.Host, HasSubstr("proxy.ovel.test"));
  EXPECT_EQ(r.Authorization, "Bearer id-token-1");
  // Health checks go to the proxy host and carry the build's proxy key.
  EXPECT_EQ(r.ApiKey, build::kProxyApiKey);
  EXPECT_EQ(log_.Count("\"Health check response\""), 1);
  EXPECT_EQ(log_.Count("\"status\":" + std::to_string(GetParam().status)), 1);
}

INSTANTIATE_TEST_SUITE_P(Statuses, HealthCheckStatusTest,
                         ::testing::Values(healthCase{200, true}, healthCase{204, true},
                                           healthCase{299, true}, healthCase{302, false},
                                           healthCase{404, false}, healthCase{503, false}));

TEST_F(UploadClientTest, UploadSendsOneFilePartWithTheExactBytes) {
  Answer({201, "", "text/plain"});
  // The literal holds 29 characters; the explicit length of 30 keeps the embedded NUL and the
  // literal's closing NUL, so the part must travel byte for byte. The CRLF followed by dashes
  // looks like a boundary line.
  const std::string content("jpeg\0bytes\r\n--not-a-boundary\xff", 30);
  // UploadFile answers an error that tests false when empty, so a 201 reply counts as success.
  ASSERT_FALSE(client_->UploadFile(ctx_, server_.Domain(), "RedactedScreenshot_1.jpeg", content));

  RecordedRequest r = OnlyRequest();
  EXPECT_EQ(r.Method, "PUT");
  EXPECT_EQ(r.Path, "/v1/files");
  EXPECT_THAT(r.Host, HasSubstr("proxy.ovel.test"));
  EXPECT_EQ(r.Authorization, "Bearer id-token-1");
  EXPECT_EQ(r.ApiKey, build::kProxyApiKey);
  const std::string prefix = "multipart/form-data; boundary=";
  // Only the presence of a boundary is checked here; the exact body layout is pinned by the
  // FileFormTest cases below.
  ASSERT_EQ(r.ContentType.rfind(prefix, 0), 0u) << r.ContentType;
  std::string boundary = r.ContentType.substr(prefix.size());
  ASSERT_FALSE(boundary.empty());
  ASSERT_EQ(r.Parts.size(), 1u);
  EXPECT_EQ(r.Parts[0].Name, "file");
  EXPECT_EQ(r.Parts[0].FileName, "RedactedScreenshot_1.jpeg");
  EXPECT_EQ(r.Parts[0].ContentType, "application/octet-stream");
  EXPECT_EQ(r.Parts[0].Content, content);
}

TEST_F(UploadClientTest, RefusedUploadCarriesStatusAndReplyText) {
  Answer({413, "file too large", "text/plain"});
  base::Error err = client_->UploadFile(ctx_, server_.Domain(), "a.csv", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "upload failed with status 413: file too large");
}

TEST_F(UploadClientTest, RefusedUploadQuotesOnlyAMaskedExcerptOfAnEchoingReply) {
  // A server that echoes the request back, with terminal escapes and far too much text.
  server_.SetResponder([](const RecordedRequest& r) {
    return Reply{500, "\x1b]0;owned\x07" "echo\r\nAuthorization: " + r.Authorization +
                          "\r\nX-Api-Key: " + r.ApiKey + "\n" + std::string(8000, 'z'),
                 "text/plain"};
  });
  base::Error err = client_->UploadFile(ctx_, server_.Domain(), "a.csv", "x");
  ASSERT_TRUE(err);
  const std::string prefix = "upload failed with status 500: ";
  ASSERT_EQ(err.Message().rfind(prefix, 0), 0u) << err.Message();
  const std::string quoted = err.Message().substr(prefix.size());
  EXPECT_LE(quoted.size(), 256u);
  // ESC and BEL are dropped, so "]0;owned" runs straight into "echo", and the CRLF becomes a
  // space. Both echoed credentials are masked, so the client hands its token and key to the
  // excerpt as secrets. The z's are cut so that the quote stays within 256 bytes.
  EXPECT_EQ(quoted.rfind("]0;ownedecho Authorization: Bearer *** X-Api-Key: *** zzz", 0), 0u)
      << quoted;
  // No control byte survives anywhere in the quoted text.
  for (char c : quoted) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
}

TEST_F(UploadClientTest, HealthCheckReadsNoBody) {
  // Larger than any reply the client reads whole.
  Answer({200, std::string(8u << 20, 'x'), "text/plain"});
  // The 8u << 20 reply is 8,388,608 bytes; the check still succeeds, so the size of the body
  // cannot make it fail.
  base::Result<bool> healthy = client_->HealthCheck(ctx_, server_.Domain());
  ASSERT_TRUE(healthy.ok()) << healthy.error().Message();
  EXPECT_TRUE(*healthy);
}

// Pins the whole body: an opening boundary line, the disposition naming the part file with the
// given file name, an octet-stream type, a blank line, the raw content, then CRLF and the closing
// boundary with its trailing dashes.
TEST(FileFormTest, BodyIsOnePartClosedByTheBoundary) {
  const std::string content("a\0b\r\n", 5);
  base::Result<MultipartBody> form = BuildFileForm("x.jpeg", content);
  ASSERT_TRUE(form.ok());
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(form->ContentType.rfind(prefix, 0), 0u);
  std::string boundary = form->ContentType.substr(prefix.size());
  EXPECT_EQ(form->Bytes, "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; "
                             "filename=\"x.jpeg\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             content + "\r\n--" + boundary + "--\r\n");
}

TEST(FileFormTest, FileNameQuotesAndBackslashesAreEscaped) {
  base::Result<MultipartBody> form = BuildFileForm("a\"b\\c.csv", "x");
  ASSERT_TRUE(form.ok());
  // Inside the quoted filename, a quote and a backslash are each preceded by a backslash, so a
  // name cannot close the parameter early.
  EXPECT_THAT(form->Bytes, HasSubstr("filename=\"a\\\"b\\\\c.csv\"\r\n"));
}

TEST(FileFormTest, LineBreakInFileNameIsRefused) {
  // A line break in the name would start a new header line inside the part, so the form is refused
  // outright rather than escaped.
  base::Result<MultipartBody> form = BuildFileForm("a.csv\r\nX-Evil: 1", "x");
  ASSERT_FALSE(form.ok());
  EXPECT_THAT(form.error().Message(), HasSubstr("failed to create form file"));
}

TEST(FileFormTest, EveryBodyGetsItsOwnBoundary) {
  auto a = BuildFileForm("a", "x"), b = BuildFileForm("a", "x");
  ASSERT_TRUE(a.ok() && b.ok());
  // Two bodies built from identical input get different boundaries, so the boundary is not derived
  // from the content.
  EXPECT_NE(a->ContentType, b->ContentType);
}

TEST_F(UploadClientTest, TeamApplicationsAreDecodedInOrderWithoutProxyKey) {
  Answer({200,
          R"([{"team_id":7,"app_id":2,"name":"Two","access":"ALLOW","bundle":["com.b"]},
              {"TEAM_ID":7,"APP_ID":1,"Name":"One","Access":"DENY","unknown":true}])"});
  // Keys match regardless of case (TEAM_ID, Name, Access) and unknown fields are skipped. The list
  // keeps the reply's order rather than sorting by app_id.
  auto apps = client_->GetTeamApplications(ctx_, server_.Domain());
  ASSERT_TRUE(apps.ok()) << apps.error().Message();
  ASSERT_EQ(apps->size(), 2u);
  EXPECT_EQ((*apps)[0].AppId, 2);
  EXPECT_EQ((*apps)[0].Bundle, OptionalStrings({"com.b"}));
  EXPECT_EQ((*apps)[1].AppId, 1);
  EXPECT_EQ((*apps)[1].Access, "DENY");

  RecordedRequest r = OnlyRequest();
  EXPECT_EQ(r.Method, "GET");
  EXPECT_EQ(r.Path, "/v1/team_applications");
  // Team applications come from the API host and, unlike the proxy calls, are expected without the
  // proxy key.
  EXPECT_THAT(r.Host, HasSubstr("api.ovel.test"));
  EXPECT_EQ(r.Authorization, "Bearer id-token-1");
  EXPECT_EQ(r.ApiKey, "<absent>");
}

struct appsReplyCase {
  const char* name;
  int status;
  const char* body;
  bool ok;
  const char* error;  // substring of the error when !ok
};

class TeamApplicationsReplyTest : public UploadClientTest,
                                  public ::testing::WithParamInterface<appsReplyCase> {};

TEST_P(TeamApplicationsReplyTest, Decodes) {
  const appsReplyCase& c = GetParam();
  Answer({c.status, c.body});
  auto apps = client_->GetTeamApplications(ctx_, server_.Domain());
  if (c.ok) {
    ASSERT_TRUE(apps.ok()) << apps.error().Message();
    EXPECT_TRUE(apps->empty());
  } else {
    ASSERT_FALSE(apps.ok());
    // An empty expected substring matches any message.
    EXPECT_THAT(apps.error().Message(), HasSubstr(c.error));
  }
}

// A null and a [] both decode to an empty list, while a bare object or a string where a number
// belongs is an error. The status is checked before the body, and a 201 is accepted like a 200.
INSTANTIATE_TEST_SUITE_P(
    Replies, TeamApplicationsReplyTest,
    ::testing::Values(appsReplyCase{"null", 200, "null", true, ""},
                      appsReplyCase{"empty_array", 200, "[]", true, ""},
                      appsReplyCase{"object", 200, R"({"team_id":1})", false, ""},
                      appsReplyCase{"wrong_type", 200, R"([{"app_id":"1"}])", false, ""},
                      appsReplyCase{"server_error", 500, "[]", false,
                                    "failed to get team apps: status 500"},
                      appsReplyCase{"created", 201, "null", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadClientTest, NoTokenMeansNoRequest) {
  // Every call asks for the token before sending. Its error is wrapped (UploadFile prefixes
  // "failed to upload file: ") but still Is() the original, and nothing reaches the server.
  const base::Error signed_out = base::Error::New("failed to refresh token: status 400");
  tokens_->Fail(signed_out);

  base::Result<bool> healthy = client_->HealthCheck(ctx_, server_.Domain());
  ASSERT_FALSE(healthy.ok());
  EXPECT_TRUE(healthy.error().Is(signed_out));
  base::Error upload = client_->UploadFile(ctx_, server_.Domain(), "a.csv", "x");
  EXPECT_TRUE(upload.Is(signed_out));
  EXPECT_EQ(upload.Message(), "failed to upload file: failed to refresh token: status 400");
  auto apps = client_->GetTeamApplications(ctx_, server_.Domain());
  ASSERT_FALSE(apps.ok());
  EXPECT_TRUE(apps.error().Is(signed_out));

  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(UploadClientTest, DomainThatIsNotAHostSendsNothing) {
  // Each domain carries a path, user info, a query, a fragment, a space, port 0 or 99999, an empty
  // label or a leading hyphen; all are refused while the request is built.
  for (const std::string domain :
       {"", "evil.example/x", "user@evil.example", "evil.example?q=", "evil.example#f",
        "a b.example", "ovel.test:0", "ovel.test:99999", "ovel..test", "-ovel.test"}) {
    SCOPED_TRACE(domain);
    EXPECT_FALSE(client_->HealthCheck(ctx_, domain).ok());
    base::Error upload = client_->UploadFile(ctx_, domain, "a.csv", "x");
    EXPECT_THAT(upload.Message(), HasSubstr("failed to create request"));
    EXPECT_FALSE(client_->GetTeamApplications(ctx_, domain).ok());
  }
  // The domain is checked before the token is asked for, so the token source is never called.
  EXPECT_EQ(tokens_->calls, 0);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(UploadClientTest, ErrorsNeverCarryTheProxyKeyOrToken) {
  Answer({503, std::string("down"), "text/plain"});
  base::Result<bool> healthy = client_->HealthCheck(ctx_, server_.Domain());
  // Nothing listens on port 1 of the loopback address.
  HttpClientOptions refused;
  // Resolve pins the proxy host at port 1 to loopback, so the PUT fails in transport and the error
  // names the method; a status error comes from the 503 above.
  refused.Resolve = {"proxy.ovel.test:1:127.0.0.1"};
  refused.UseEnvironmentProxy = false;
  auto unreachable = NewClient(log_.Logger(), std::make_shared<HttpClient>(tokens_, refused));
  base::Error upload = unreachable->UploadFile(ctx_, "ovel.test:1", "a.csv", "x");
  ASSERT_FALSE(healthy.ok());
  ASSERT_TRUE(upload);
  EXPECT_THAT(upload.Message(), HasSubstr("failed to upload file: PUT"));
  // Neither error text may contain the proxy key or the token, and no log line may contain the
  // key.
  for (const std::string& text : {healthy.error().Message(), upload.Message()}) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr(build::kProxyApiKey)));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("id-token-1")));
  }
  for (const std::string& line : log_.Lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr(build::kProxyApiKey)));
  }
}

// The shape of the uploader's own client interface.
class uploaderClient {
 public:
  virtual ~uploaderClient() = default;
  virtual base::Result<std::vector<TeamApplication>> GetTeamApplications(
      const base::Context& ctx, std::string_view domain) = 0;
  virtual base::Result<bool> HealthCheck(const base::Context& ctx, std::string_view domain) = 0;
  virtual base::Error UploadFile(const base::Context& ctx, std::string_view domain,
                                 std::string_view file_name, std::string_view content) = 0;
};

TEST_F(UploadClientTest, ViewForwardsToTheClient) {
  // ClientViewOf adapts the concrete client to an interface with these three calls and forwards
  // each call; a null client gives a null view.
  std::shared_ptr<uploaderClient> view = ClientViewOf<uploaderClient>(client_);
  ASSERT_NE(view, nullptr);
  base::Result<bool> healthy = view->HealthCheck(ctx_, server_.Domain());
  ASSERT_TRUE(healthy.ok());
  EXPECT_EQ(OnlyRequest().Path, "/v1/status");
  EXPECT_EQ(ClientViewOf<uploaderClient>(nullptr), nullptr);
}

}  // namespace
}  // namespace ovel::sync
