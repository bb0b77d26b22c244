#include "auth/authenticator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <thread>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "../sync/loopback_https_server.h"
#include "auth_test_support.h"
#include "authenticator_fakes.h"
#include "ovel/build_config.h"
#include "support/temp_dir.h"

namespace ovel::auth {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::ovel::testing::TempDir;

// One recorded POST: the path, the "key" query parameter, the Content-Type header and the raw
// body, copied while the server's mutex is held.
struct Posted {
  std::string Path, Key, ContentType, Body;
};
// Canned answer for one path. The default is status 200 with an empty body.
struct reply {
  int Status = 200;
  std::string Body;
};

// An HTTPS server on 127.0.0.1 that records each POST and answers per path.
class postServer {
 public:
  // Writes a fresh certificate and key into dir before the SSL server loads them. CaFile hands the
  // same certificate to the client, so the client accepts this server.
  explicit postServer(const std::string& dir) : cert_(dir + "/cert.pem"), key_(dir + "/key.pem") {
    sync::testing::WriteTestCertificate(cert_, key_);
    http_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    // One handler for every path. It records the request, then answers with the reply registered
    // for that exact path, or 404 with an empty body when none was set.
    http_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      posted_.push_back({req.path, req.get_param_value("key"), req.get_header_value("Content-Type"),
                         req.body});
      auto it = answers_.find(req.path);
      // The reply is copied while the lock is held, so a concurrent Answer can replace the map
      // entry without touching the reply being sent.
      reply a = it == answers_.end() ? reply{404, ""} : it->second;
      res.status = a.Status;
      res.set_content(a.Body, "application/json");
    });
    // The port is bound on loopback before the listen thread starts, so port_ and Addresses are
    // usable as soon as the constructor returns.
    port_ = http_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind test server");
    // listen_after_bind blocks until stop is called. served_ turns true only after it has
    // returned.
    serve_ = std::jthread([this] {
      http_->listen_after_bind();
      served_ = true;
    });
  }
  // A stop can arrive before the thread has begun listening and then have no effect, so stop is
  // repeated every 2 ms until the thread reports that listening ended.
  ~postServer() {
    while (!served_) {
      http_->stop();
      std::this_thread::sleep_for(2ms);
    }
  }
  void Answer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[path] = {status, std::move(body)};
  }
  std::vector<Posted> Posts() const {
    std::lock_guard lock(mu_);
    return posted_;
  }
  // The first address carries kSignInPath. The other two are the bare base, and the authenticator
  // appends its own paths to it, as the /v1/token address in TransportFailureNamesNoKey shows.
  Endpoints Addresses() const {
    std::string base = "https://127.0.0.1:" + std::to_string(port_);
    return {base + "/email", base, base};
  }
  const std::string& CaFile() const { return cert_; }

 private:
  std::string cert_, key_;
  std::unique_ptr<httplib::SSLServer> http_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Posted> posted_;                    // guarded by mu_
  std::map<std::string, reply> answers_;        // guarded by mu_
  // Atomic because the destructor reads it while the listen thread writes it.
  std::atomic<bool> served_{false};
  // Declared last, so it is destroyed first. Its join completes before http_ and the recorded maps
  // are destroyed.
  std::jthread serve_;
};

// Keys for Answer. The exchange and refresh paths are appended to the bare base addresses.
constexpr const char* kSignInPath = "/email";
constexpr const char* kExchangePath = "/v1/accounts:signInWithEmailLink";
constexpr const char* kRefreshPath = "/v1/token";

class AuthenticatorTest : public ::testing::Test {
 protected:
  // Each call builds a new authenticator over the shared clock, storage and callback server, so it
  // loads whatever record Store last left in storage_. The client trusts only the test
  // certificate.
  std::shared_ptr<authenticator> Make() {
    AuthenticatorOptions o;
    o.Clock = &clock_;
    o.Storage = storage_;
    o.Addresses = server_.Addresses();
    // Every login gets the same fakeServer, so tests can read its start count and its listening
    // state.
    o.MakeServer = [this](base::Logger, Callback) { return callback_server_; };
    return NewAuthenticator(log_.Logger(), NewHttpClient({.Timeout = 10s, .CaFile = server_.CaFile()}),
                            dir_.Path(), o);
  }
  // Stores a record as an earlier run would have left it.
  void Store(const std::string& access, base::WallTime expiry, const std::string& refresh = "r0") {
    // Saved through EncodeToken, so the record has exactly the format the authenticator loads at
    // construction.
    Token t{access, "Bearer", refresh, expiry, 0};
    ASSERT_TRUE(storage_->Save("run.ovel.agent", "oauth_token", *EncodeToken(t)).ok());
  }
  // expires_in is pasted in verbatim. The default "\"3600\"" gives a JSON string, while a bare
  // 3600 gives a number, which ExchangeReplyThatCannotBeUsedSavesNothing expects the exchange to
  // refuse.
  std::string Exchanged(const std::string& id_token, const std::string& expires_in = "\"3600\"") {
    return R"({"idToken":")" + id_token + R"(","refreshToken":"r1","expiresIn":)" + expires_in +
           R"(,"email":"x@y.z","kind":"k"})";
  }

  // Time moves only when a test moves it, so expiries such as now + 9s compare exactly with what
  // the authenticator computes.
  base::ManualClock clock_;
  TempDir dir_;
  // Declared after dir_, because members initialise in declaration order and the server writes its
  // certificate into that directory.
  postServer server_{dir_.Path()};
  testing::LogLines log_;
  std::shared_ptr<testing::memoryStorage> storage_ = std::make_shared<testing::memoryStorage>();
  std::shared_ptr<testing::fakeServer> callback_server_ = std::make_shared<testing::fakeServer>();
  // The email and domain in this payload are what GetEmail and GetDomain are expected to report in
  // the tests below.
  const std::string jwt_ = testing::Jwt(R"({"email":"ann@team.example","domain":"team.example"})");
};

TEST(ParseToken, ReadsStringClaimsAndRefusesMalformedTokens) {
  // 37 bytes of payload give 4n+2 base64 digits, so the payload needs two "=" before decoding.
  const std::string payload = R"({"domain":"d.example","n":1,"e":"xy"})";
  // Guards the padding case. 37 bytes are 12 full groups plus 1 byte, giving 48 + 2 = 50 digits,
  // and 50 % 4 = 2.
  ASSERT_EQ(testing::Base64Url(payload).size() % 4, 2u);
  auto claims = parseToken(testing::Jwt(payload));
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ((*claims)["domain"], "d.example");
  // Only string claims end up in the map: the numeric claim "n" is absent.
  EXPECT_EQ(claims->count("n"), 0u);
  // The header and signature segments are not decoded, so "h" and "s" are accepted as long as the
  // payload decodes to an object.
  ASSERT_TRUE(parseToken("h." + testing::Base64Url(R"({"a":"b"})") + ".s").ok());

  // Covers a wrong segment count, payloads that are not valid URL-safe base64 ("@" and "+" are
  // outside its alphabet), and payloads that decode but are not a JSON object.
  const std::pair<std::string, std::string> bad[] = {
      {"", "invalid JWT token format"},
      {"a.b", "invalid JWT token format"},
      {"a.b.c.d", "invalid JWT token format"},
      {"h.@@@@.s", "failed to decode JWT payload: illegal base64 data"},
      {"h.eyJh+.s", "failed to decode JWT payload: illegal base64 data"},
      {"h." + testing::Base64Url("[1]") + ".s", "failed to parse JWT claims: payload is not a JSON object"},
      {"h." + testing::Base64Url("{nope") + ".s", "failed to parse JWT claims: payload is not a JSON object"},
  };
  for (const auto& [token, message] : bad) {
    SCOPED_TRACE(token);
    auto r = parseToken(token);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), message);
  }
}

// The cases pin the boundary. With exactly 10 s left the stored token is returned unchanged, with
// 9 s left one refresh is posted, and a zero expiry never triggers a refresh.
TEST_F(AuthenticatorTest, TokenIsRenewedOnlyWithinTenSecondsOfExpiry) {
  server_.Answer(kRefreshPath, 200,
                 R"({"id_token":"new","refresh_token":"r2","expires_in":"3600","token_type":"x"})");
  const base::WallTime now = clock_.WallNow();
  struct Case {
    std::string title;
    base::WallTime expiry;
    bool refreshed;
  } cases[] = {
      {"zero expiry never expires", base::WallTime{}, false},
      {"ten seconds left", now + 10s, false},
      {"nine seconds left", now + 9s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Each case overwrites the record and builds a new authenticator, so no state carries over
    // from the previous case.
    Store(jwt_, c.expiry);
    auto a = Make();
    // Posts accumulate over the whole test, so only the difference is counted.
    const size_t before = server_.Posts().size();
    auto t = a->Token(base::Context::Background());
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(server_.Posts().size() - before, c.refreshed ? 1u : 0u);
    EXPECT_EQ(t->AccessToken, c.refreshed ? "new" : jwt_);
  }
  // The last post is the nine-second refresh, which sends the default refresh token "r0" as a form
  // body with the Firebase key in the query.
  ASSERT_FALSE(server_.Posts().empty());
  const Posted refresh = server_.Posts().back();
  EXPECT_EQ(refresh.Body, "grant_type=refresh_token&refresh_token=r0");
  EXPECT_EQ(refresh.ContentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(refresh.Key, build::kFirebaseApiKey);
  // The adopted record is stored, with the expiry counted from the clock.
  auto stored = DecodeToken(storage_->Item());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->RefreshToken, "r2");
  // The reply's token_type "x" is not adopted: the stored record keeps "Bearer".
  EXPECT_EQ(stored->TokenType, "Bearer");
  // expires_in "3600" is counted in seconds from the manual clock's now, which has not moved.
  EXPECT_EQ(stored->Expiry, now + 3600s);
}

TEST_F(AuthenticatorTest, RefusedRefreshKeepsTheOldTokenAndTriesAgainNextTime) {
  Store(jwt_, clock_.WallNow() - 1s);
  server_.Answer(kRefreshPath, 400, R"({"error":"INVALID_REFRESH_TOKEN"})");
  auto a = Make();
  // Both calls post. A refused refresh is not remembered, and the old record is used again next
  // time.
  for (int i = 0; i < 2; ++i) {
    auto t = a->Token(base::Context::Background());
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Message(), "failed to refresh token: failed to refresh token: status 400");
  }
  EXPECT_EQ(server_.Posts().size(), 2u);
  // The claims of the stored token keep answering while the refresh fails.
  EXPECT_EQ(a->GetEmail(), "ann@team.example");
  EXPECT_EQ(a->GetDomain(), "team.example");
  EXPECT_EQ(DecodeToken(storage_->Item())->AccessToken, jwt_);
}

// With nothing stored, Token still posts a refresh with an empty refresh token. Reading claims
// from the empty access token logs one format error.
TEST_F(AuthenticatorTest, SignedOutTokenSendsAnEmptyRefreshAndFails) {
  server_.Answer(kRefreshPath, 400, "{}");
  auto a = Make();
  EXPECT_FALSE(a->Token(base::Context::Background()).ok());
  ASSERT_EQ(server_.Posts().size(), 1u);
  EXPECT_EQ(server_.Posts()[0].Body, "grant_type=refresh_token&refresh_token=");
  EXPECT_EQ(a->GetDomain(), "");
  EXPECT_EQ(log_.Count("\"Failed to parse JWT token\""), 1);
  EXPECT_EQ(log_.Count("invalid JWT token format"), 1);
}

// The claim becomes part of every upload address: anything but a plain host with an optional
// port falls back to the default domain (empty here), and the warning names the reason only.
TEST_F(AuthenticatorTest, DomainClaimMustBeAPlainHostWithAnOptionalPort) {
  struct Case {
    std::string claim;
    std::string want;
  } cases[] = {
      {"team.example", "team.example"},
      {"team-1.example.com:8443", "team-1.example.com:8443"},
      {"localhost", "localhost"},
      {"evil.example/steal?x=", ""},
      {"evil.example\r\nX: y", ""},
      {"user@evil.example", ""},
      {"evil.example:0", ""},
      {"evil.example:99999", ""},
      {"evil.example:", ""},
      {"-evil.example", ""},
      {"evil..example", ""},
      {"[::1]:443", ""},
      {"", ""},
  };
  // Each claim sits in a token with no expiry, so Make reads it without any refresh. json dump
  // escapes the CR LF, so the payload stays valid JSON.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claim);
    Store(testing::Jwt(nlohmann::json{{"domain", c.claim}}.dump()), base::WallTime{});
    const int before = log_.Count("Ignoring the token's domain claim");
    EXPECT_EQ(Make()->GetDomain(), c.want);
    const bool warned = log_.Count("Ignoring the token's domain claim") > before;
    // A warning appears exactly when the claim is dropped. Accepted claims log nothing.
    EXPECT_EQ(warned, c.want.empty());
  }
  // No rejected value appears in the log, only the reason, such as the disallowed-character
  // message.
  EXPECT_EQ(log_.Count("steal"), 0);
  EXPECT_EQ(log_.Count("evil"), 0);
  EXPECT_GT(log_.Count("character not allowed in a host name"), 0);
}

TEST_F(AuthenticatorTest, DomainClaimThatIsNoStringGivesEmptyWithoutAnErrorLine) {
  for (const char* payload : {R"({"domain":7})", R"({"email":"a@b"})"}) {
    Store(testing::Jwt(payload), base::WallTime{});
    EXPECT_EQ(Make()->GetDomain(), "");
  }
  // A non-string or missing domain claim is not a parse failure, so no error line is logged.
  EXPECT_EQ(log_.Count("Failed to parse JWT token"), 0);
}

// A token with no expiry makes Login a no-op: no callback server starts, nothing is posted, and
// the email argument is ignored.
TEST_F(AuthenticatorTest, LoginWithAValidTokenSendsNothing) {
  Store(jwt_, base::WallTime{});
  auto a = Make();
  EXPECT_TRUE(a->Login(base::Context::Background(), "other@x.example").ok());
  EXPECT_EQ(callback_server_->Starts(), 0);
  EXPECT_TRUE(server_.Posts().empty());
  EXPECT_EQ(a->GetEmail(), "ann@team.example");
}

TEST_F(AuthenticatorTest, LoginMailsTheLinkForTheCallbackAddress) {
  Store(jwt_, clock_.WallNow() - 1h);  // expired: signs in again
  server_.Answer(kSignInPath, 200, "");
  auto a = Make();
  ASSERT_TRUE(a->Login(base::Context::Background(), "bob@x.example").ok());
  // Login leaves the callback server listening for the mailed link, and GetEmail already reports
  // the address being signed in.
  EXPECT_TRUE(callback_server_->Listening());
  EXPECT_EQ(a->GetEmail(), "bob@x.example");
  ASSERT_EQ(server_.Posts().size(), 1u);
  const Posted p = server_.Posts()[0];
  EXPECT_EQ(p.Path, kSignInPath);
  EXPECT_EQ(p.Key, build::kAuthApiKey);
  EXPECT_EQ(p.ContentType, "application/json");
  // The body carries the full callback address including its state, so the link can lead back to
  // this server.
  EXPECT_EQ(p.Body, std::string(R"({"continue_url":"http://localhost:4242/callback?state=)") +
                        testing::kFakeState + R"(","email":"bob@x.example"})");
  // The link goes to the service only: the log names the address without its state.
  EXPECT_EQ(log_.Count(testing::kFakeState), 0);
  // The logged callback_url is the address without its query string.
  EXPECT_EQ(log_.Count(R"("callback_url":"http://localhost:4242/callback")"), 1);
}

TEST_F(AuthenticatorTest, LoginFailsOnAnyStatusButOkAndStopsListening) {
  server_.Answer(kSignInPath, 204, "");
  auto a = Make();
  base::Error err = a->Login(base::Context::Background(), "bob@x.example");
  // Any status other than 200, including 204, is a failure, and the callback server started for
  // this login is stopped again.
  EXPECT_EQ(err.Message(), "failed to send authentication link: failed to send request: status 204");
  EXPECT_FALSE(callback_server_->Listening());
}

TEST_F(AuthenticatorTest, CallbackExchangesTheCodeAndSignsIn) {
  server_.Answer(kSignInPath, 200, "");
  server_.Answer(kExchangePath, 200, Exchanged(jwt_));
  auto a = Make();
  ASSERT_TRUE(a->Login(base::Context::Background(), "ann@team.example").ok());
  // Drains what Login put on the update channel, so the Size check below counts only the
  // exchange's signal.
  while (a->UpdateChannel().C().TryRecv()) {
  }
  ASSERT_TRUE(a->HandleCallback(base::Context::Background(), "code-123").ok());

  const Posted exchange = server_.Posts().back();
  EXPECT_EQ(exchange.Path, kExchangePath);
  EXPECT_EQ(exchange.Key, build::kFirebaseApiKey);
  // The exchange pairs the email kept from Login with the one-time code.
  EXPECT_EQ(exchange.Body, R"({"email":"ann@team.example","oobCode":"code-123"})");
  EXPECT_FALSE(callback_server_->Listening());
  // A successful exchange sends exactly one update signal.
  EXPECT_EQ(a->UpdateChannel().C().Size(), 1u);
  auto t = a->Token(base::Context::Background());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->AccessToken, jwt_);
  EXPECT_EQ(t->RefreshToken, "r1");
  // expiresIn "3600" becomes one hour after the clock's now.
  EXPECT_EQ(t->Expiry, clock_.WallNow() + 1h);
  EXPECT_EQ(a->GetDomain(), "team.example");
  EXPECT_EQ(DecodeToken(storage_->Item())->AccessToken, jwt_);

  // No key, token or one-time code ever reaches the log.
  for (const std::string& secret :
       {std::string(build::kFirebaseApiKey), jwt_, std::string("r1"), std::string("code-123")}) {
    EXPECT_EQ(log_.Count(secret), 0) << secret;
  }
}

// Each reply is refused before anything is stored: a fractional expiresIn, a missing expiresIn
// (reported as an empty string), a numeric expiresIn, a missing idToken, and a body that is not
// JSON.
TEST_F(AuthenticatorTest, ExchangeReplyThatCannotBeUsedSavesNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {Exchanged(jwt_, "\"3600.5\""), "failed to convert expiresIn to int: invalid integer \"3600.5\""},
      {R"({"idToken":"a.b.c","refreshToken":"r"})", "failed to convert expiresIn to int: invalid integer \"\""},
      {Exchanged(jwt_, "3600"), "failed to unmarshal response body: member \"expiresIn\" is not a string"},
      {R"({"expiresIn":"60"})", "failed to unmarshal response body: reply carries no idToken"},
      {"not json", "failed to unmarshal response body: invalid JSON"},
  };
  auto a = Make();
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body);
    server_.Answer(kExchangePath, 200, body);
    EXPECT_EQ(a->HandleCallback(base::Context::Background(), "c").Message(), message);
    EXPECT_EQ(storage_->Item(), "");
  }
  // A non-200 reply is reported by its status alone.
  server_.Answer(kExchangePath, 400, "{}");
  EXPECT_EQ(a->HandleCallback(base::Context::Background(), "c").Message(),
            "failed to handle OOB code: status 400");
}

TEST_F(AuthenticatorTest, KeychainFailureAfterExchangeLeavesTheUserSignedOut) {
  server_.Answer(kExchangePath, 200, Exchanged(jwt_));
  storage_->FailSaves(true);
  auto a = Make();
  EXPECT_EQ(a->HandleCallback(base::Context::Background(), "c").Message(),
            "failed to save token: failed to save token to secure storage: failed to save to keychain");
  // When the save fails, the exchanged sign-in is not kept in memory either, and no update signal
  // is sent.
  EXPECT_EQ(a->GetEmail(), "");
  EXPECT_EQ(a->UpdateChannel().C().Size(), 0u);
}

TEST_F(AuthenticatorTest, LogoutForgetsEverythingAndSignalsOnce) {
  Store(jwt_, base::WallTime{});
  auto a = Make();
  EXPECT_EQ(a->GetEmail(), "ann@team.example");
  ASSERT_TRUE(a->Logout().ok());
  EXPECT_EQ(a->GetEmail(), "");
  EXPECT_EQ(storage_->Item(), "");
  EXPECT_EQ(log_.Count("\"Token cleared from secure storage\""), 1);
  // Signed out already: the missing item is a warning, and the changes collapse into one signal.
  ASSERT_TRUE(a->Logout().ok());
  EXPECT_EQ(log_.Count("\"Failed to delete token from secure storage\""), 1);
  EXPECT_EQ(a->UpdateChannel().C().Size(), 1u);
}

// An unreadable record starts the authenticator signed out and is left in storage unchanged, not
// deleted.
TEST_F(AuthenticatorTest, UnreadableStoredRecordStartsSignedOut) {
  ASSERT_TRUE(storage_->Save("run.ovel.agent", "oauth_token", "{broken").ok());
  auto a = Make();
  EXPECT_EQ(a->GetEmail(), "");
  EXPECT_EQ(storage_->Item(), "{broken");
}

// A refresh whose save fails keeps the stored sign-in, in memory and in the keychain.
TEST_F(AuthenticatorTest, FailedKeychainSaveOnRefreshKeepsTheStoredSignIn) {
  // Expired one second ago, so the first Token call refreshes.
  Store(jwt_, clock_.WallNow() - 1s);
  const std::string stored = storage_->Item();
  server_.Answer(kRefreshPath, 200, R"({"id_token":"new","refresh_token":"r2","expires_in":"3600"})");
  auto a = Make();
  // Saves are refused only after Make has loaded the record, so only the refresh's save fails.
  storage_->FailSaves(true);
  auto t = a->Token(base::Context::Background());
  ASSERT_FALSE(t.ok());
  EXPECT_THAT(t.error().Message(), HasSubstr("failed to save to keychain"));
  // The keychain still holds exactly the bytes stored before the refresh.
  EXPECT_EQ(storage_->Item(), stored);
  EXPECT_EQ(a->GetEmail(), "ann@team.example");
}

// A login whose caller has already given up (the agent is quitting) starts no callback server.
TEST_F(AuthenticatorTest, LoginUnderACancelledContextStartsNothing) {
  auto a = Make();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The context is already cancelled before Login is called.
  cancel();
  base::Error err = a->Login(ctx, "bob@x.example");
  // Checked with Is, so the error must wrap the context's Canceled error rather than merely repeat
  // its text.
  EXPECT_TRUE(err.Is(base::Context::Canceled())) << err.Message();
  EXPECT_EQ(callback_server_->Starts(), 0);
  EXPECT_TRUE(server_.Posts().empty());
}

// An HTTP client whose first request is held in flight until the test releases it, or until the
// caller's context is cancelled; later requests get 200 with an empty body at once.
class heldClient final : public HttpClient {
 public:
  // Only the first call blocks. It marks itself entered for WaitEntered, then waits until Release
  // is called or the caller's context is done.
  base::Result<HttpResponse> Post(const base::Context& ctx, const HttpRequest&) override {
    std::unique_lock lock(mu_);
    if (entered_) return HttpResponse{200, ""};
    entered_ = true;
    cv_.notify_all();
    // The hook takes mu_ before notifying, so a cancel that lands between the predicate check and
    // the wait still wakes the waiter.
    uint64_t watch = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    cv_.wait(lock, [&] { return released_ || ctx.Done(); });
    lock.unlock();
    // The lock is released first because the done hook itself takes mu_.
    ctx.RemoveOnDone(watch);
    // When the context is done, cancellation wins even if Release also happened. The error wraps
    // ctx.Err so Is(Canceled) holds.
    if (ctx.Done()) return base::Error::WithCause("Post: " + ctx.Err().Message(), ctx.Err());
    return HttpResponse{200, reply_};
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    // Returns false if no request has arrived within 10 s, so a broken test fails instead of
    // hanging.
    return cv_.wait_for(lock, 10s, [this] { return entered_; });
  }
  void Release(std::string reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
  std::string reply_;
};

class HeldRefreshTest : public AuthenticatorTest {
 protected:
  // No addresses and an empty directory are given. Every request goes to held_, so no real
  // endpoint is contacted.
  std::shared_ptr<authenticator> MakeHeld() {
    AuthenticatorOptions o;
    o.Clock = &clock_;
    o.Storage = storage_;
    o.MakeServer = [this](base::Logger, Callback) { return callback_server_; };
    return NewAuthenticator(log_.Logger(), held_, "", o);
  }
  std::shared_ptr<heldClient> held_ = std::make_shared<heldClient>();
};

// A logout while a refresh is in flight stays a logout when the refresh comes back.
TEST_F(HeldRefreshTest, LogoutDuringARefreshIsNotUndone) {
  Store(jwt_, clock_.WallNow() - 1s);
  auto a = MakeHeld();
  std::optional<base::Result<Token>> got;
  // Token runs on its own thread because it blocks inside the held refresh.
  std::thread uploader([&] { got = a->Token(base::Context::Background()); });
  ASSERT_TRUE(held_->WaitEntered());
  ASSERT_TRUE(a->Logout().ok());
  // The released reply is a valid refresh, yet it must not undo the logout.
  held_->Release(R"({"id_token":")" + jwt_ + R"(","refresh_token":"r2","expires_in":"3600"})");
  uploader.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  // The refresh ends with SignInChanged and adopts nothing, so no success line is logged.
  EXPECT_TRUE(got->error().Is(SignInChanged())) << got->error().Message();
  EXPECT_EQ(a->GetEmail(), "");
  EXPECT_EQ(storage_->Item(), "");
  EXPECT_EQ(log_.Count("ID token refreshed successfully"), 0);
}

// A newer login while an older exchange is in flight: the older result is dropped, and its end
// leaves the server listening for the newer link.
TEST_F(HeldRefreshTest, NewerLoginWinsOverAnExchangeInFlight) {
  // Nothing is stored, so the exchange for "old-code" is the first request and is the one held.
  // Login's sign-in post is a later request and gets 200 at once.
  auto a = MakeHeld();
  std::optional<base::Error> got;
  std::thread callback([&] { got = a->HandleCallback(base::Context::Background(), "old-code"); });
  ASSERT_TRUE(held_->WaitEntered());
  ASSERT_TRUE(a->Login(base::Context::Background(), "new@x.example").ok());
  held_->Release(Exchanged(jwt_));
  callback.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Is(SignInChanged())) << got->Message();
  // The newer login's email stands, and the dropped exchange saved nothing.
  EXPECT_EQ(a->GetEmail(), "new@x.example");
  EXPECT_EQ(storage_->Item(), "");
  EXPECT_TRUE(callback_server_->Listening()) << "the old exchange stopped the newer sign-in";
}

// The refresh runs under the caller's context: cancelling it ends the wait at once.
TEST_F(HeldRefreshTest, CancelledRefreshEndsAtOnceAndKeepsTheOldToken) {
  Store(jwt_, clock_.WallNow() - 1s);
  auto a = MakeHeld();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::optional<base::Result<Token>> got;
  // The thread gets its own copy of the context, while cancel stays with the test.
  std::thread uploader([&, ctx = ctx] { got = a->Token(ctx); });
  ASSERT_TRUE(held_->WaitEntered());
  // Cancels while the refresh is blocked. heldClient's done hook wakes the wait.
  cancel();
  uploader.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_TRUE(got->error().Is(base::Context::Canceled())) << got->error().Message();
  EXPECT_EQ(a->GetEmail(), "ann@team.example");
  // The cancelled refresh leaves both the in-memory claims and the stored record as they were.
  EXPECT_EQ(DecodeToken(storage_->Item())->AccessToken, jwt_);
}

TEST_F(AuthenticatorTest, TransportFailureNamesNoKey) {
  AuthenticatorOptions o;
  o.Clock = &clock_;
  o.Storage = storage_;
  // Port 1 on loopback is expected to have no listener, so the refresh fails in transport.
  o.Addresses = {"https://127.0.0.1:1/email", "https://127.0.0.1:1", "https://127.0.0.1:1"};
  o.MakeServer = [this](base::Logger, Callback) { return callback_server_; };
  auto a = NewAuthenticator(log_.Logger(), NewHttpClient({.Timeout = 10s}), "", o);
  // Nothing is stored, so Token goes straight to a refresh.
  auto t = a->Token(base::Context::Background());
  ASSERT_FALSE(t.ok());
  EXPECT_THAT(t.error().Message(),
              HasSubstr("failed to refresh token: failed to send request: Post \"https://127.0.0.1:1/v1/token\""));
  // The transport error quotes the request URL without its key query parameter.
  EXPECT_THAT(t.error().Message(), Not(HasSubstr(build::kFirebaseApiKey)));
}

}  // namespace
}  // namespace ovel::auth
