#include "auth/authenticator.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>
#include <vector>

#include "net/http_client.h"
#include "ovel/build_config.h"

namespace ovel::auth {

namespace {

constexpr const char* kService = "run.ovel.agent";
constexpr const char* kAccount = "oauth_token";
constexpr auto kExpiryLeeway = std::chrono::seconds(10);
// Expiry offsets beyond this are nonsense and would overflow the time arithmetic.
constexpr int64_t kMaxExpiresInSeconds = int64_t{10} * 365 * 24 * 3600;

// ----- HTTP client

// The address without its query: the query carries the API key.
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

class netClient final : public HttpClient {
 public:
  explicit netClient(const HttpClientOptions& options)
      : client_(net::ClientOptions{.Timeout = options.Timeout,
                                   .MaxResponseBytes = options.MaxResponseBytes,
                                   .CaFile = options.CaFile}) {}

  base::Result<HttpResponse> Post(const base::Context& ctx, const HttpRequest& request) override {
    net::Request out{"POST", request.Url, {{"Content-Type", request.ContentType}}, request.Body};
    out.What = "Post \"" + withoutQuery(request.Url) + "\"";
    base::Result<net::Response> reply = client_.Do(ctx, out);
    if (!reply) return reply.error();
    return HttpResponse{reply->Status, std::move(reply->Body)};
  }

 private:
  const net::Client client_;
};

// ----- helpers

std::string formEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::string withKey(const std::string& address, std::string_view key) {
  return address + (address.find('?') == std::string::npos ? "?" : "&") + "key=" + formEscape(key);
}

// Base64 with the URL-safe alphabet and "=" padding; empty when the text is not valid.
std::optional<std::string> decodeBase64Url(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = value(c)) < 0) return std::nullopt;
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// A decimal integer with an optional sign and nothing else.
base::Result<int64_t> parseSeconds(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || digits[0] == '+' || digits[0] == '-' || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return base::Error::New("invalid integer \"" + text + "\"");
  }
  if (v > kMaxExpiresInSeconds) return base::Error::New("value out of range \"" + text + "\"");
  return negative ? -v : v;
}

// The named string members of a JSON object reply; a member of another type fails (null and
// absent members read as empty).
base::Result<std::map<std::string, std::string>> stringMembers(
    const std::string& body, std::initializer_list<const char*> names) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Error::New("invalid JSON");
  if (!j.is_object() && !j.is_null()) return base::Error::New("reply is not a JSON object");
  std::map<std::string, std::string> out;
  for (const char* name : names) {
    out[name];
    if (!j.is_object() || !j.contains(name) || j[name].is_null()) continue;
    if (!j[name].is_string()) {
      return base::Error::New(std::string("member \"") + name + "\" is not a string");
    }
    out[name] = j[name].get<std::string>();
  }
  return out;
}

}  // namespace

const base::Error& SignInChanged() {
  static const base::Error err =
      base::Error::New("sign-in changed while the request was in flight");
  return err;
}

namespace {

// Why domain is not a plain host name with an optional port; empty when it is one.
std::string_view domainFault(std::string_view domain) {
  std::string_view host = domain;
  if (size_t colon = domain.find(':'); colon != std::string_view::npos) {
    host = domain.substr(0, colon);
    std::string_view port = domain.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || port.size() > 5 || ec != std::errc() || end != port.data() + port.size() ||
        value == 0 || value > 65535) {
      return "invalid port";
    }
  }
  if (host.empty()) return "empty host";
  if (host.size() > 253) return "host too long";
  size_t label = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (label == 0) return "empty label";
      if (label > 63) return "label too long";
      if (host[i - 1] == '-' || host[i - label] == '-') return "label starts or ends with a hyphen";
      label = 0;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(host[i]);
    if (!std::isalnum(c) && c != '-') return "character not allowed in a host name";
    ++label;
  }
  return "";
}

}  // namespace

std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options) {
  return std::make_shared<netClient>(options);
}

Endpoints DefaultEndpoints() {
  return Endpoints{build::kSignInUrl, "https://identitytoolkit.googleapis.com",
                   "https://securetoken.googleapis.com"};
}

base::Result<std::map<std::string, std::string>> parseToken(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return base::Error::New("invalid JWT token format");
  std::string payload(parts[1]);
  while (payload.size() % 4 != 0) payload.push_back('=');
  std::optional<std::string> bytes = decodeBase64Url(payload);
  if (!bytes) {
    return base::Error::New("failed to decode JWT payload: illegal base64 data");
  }
  nlohmann::json claims = nlohmann::json::parse(*bytes, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) {
    return base::Error::New("failed to parse JWT claims: payload is not a JSON object");
  }
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : claims.items()) {
    if (value.is_string()) out[name] = value.get<std::string>();
  }
  return out;
}

authenticator::authenticator(base::Logger logger, std::shared_ptr<HttpClient> http,
                             AuthenticatorOptions options)
    : logger_(std::move(logger)),
      httpClient_(std::move(http)),
      options_(std::move(options)),
      emailUrl_(withKey(options_.Addresses.SignInUrl, build::kAuthApiKey)),
      oobCodeUrl_(withKey(options_.Addresses.IdentityToolkitBase +
                              "/v1/accounts:signInWithEmailLink",
                          build::kFirebaseApiKey)),
      tokenUrl_(withKey(options_.Addresses.SecureTokenBase + "/v1/token",
                        build::kFirebaseApiKey)) {
  // The server outlives no callback: the destructor shuts it down (joining its workers) first.
  Callback cb = [this](const base::Context& ctx, std::string_view code) {
    return HandleCallback(ctx, code);
  };
  server_ = options_.MakeServer ? options_.MakeServer(logger_, std::move(cb))
                                : NewServer(logger_, std::move(cb));
  std::tie(life_, endLife_) = base::Context::WithCancel(options_.Lifetime);
  // Stop never waits, so it may run on whichever thread ends the agent.
  lifeWatch_ = life_.OnDone([this] { server_->Stop(); });
  // A missing item is the normal signed-out start, hence only a debug line.
  if (base::Error err = loadToken()) {
    logger_.Debug("No existing token found or failed to load token", {{"error", err}});
  }
}

authenticator::~authenticator() {
  life_.RemoveOnDone(lifeWatch_);
  // server_ stays set while the callbacks end: each of them may still call its Stop.
  Shutdown();
}

bool authenticator::validLocked() const {
  if (token_.AccessToken.empty()) return false;
  if (IsZeroTime(token_.Expiry)) return true;
  return !(token_.Expiry - kExpiryLeeway < options_.Clock->WallNow());
}

void authenticator::adoptEmailLocked() {
  base::Result<std::map<std::string, std::string>> claims = parseToken(token_.AccessToken);
  if (!claims) return;
  auto it = claims->find("email");
  if (it != claims->end()) email_ = it->second;
}

base::Error authenticator::Login(const base::Context& ctx, std::string_view email) {
  {
    std::shared_lock lock(mu_);
    if (validLocked()) {
      lock.unlock();
      logger_.Info("User is already authenticated with a valid token");
      return {};
    }
  }
  // Once the caller has given up (the agent is quitting), no callback server is started.
  if (ctx.Done()) return ctx.Err().Wrap("failed to start auth server");
  if (life_.Done()) return life_.Err().Wrap("failed to start auth server");
  const std::string address(email);
  {
    std::unique_lock lock(mu_);
    email_ = address;
    ++generation_;
  }
  base::Result<std::string> callback_url = server_->Start();
  if (!callback_url) return callback_url.error().Wrap("failed to start auth server");
  // Checked after the start: a cancellation before it is seen here, one after it stops the server
  // through the lifetime watch.
  if (ctx.Done() || life_.Done()) {
    if (base::Error stop = server_->Stop()) {
      logger_.Warn("Failed to stop auth server", {{"error", stop}});
    }
    return (ctx.Done() ? ctx.Err() : life_.Err()).Wrap("failed to start auth server");
  }
  if (base::Error err = sendAuthEmail(ctx, address, *callback_url)) {
    if (base::Error stop = server_->Stop()) {
      logger_.Warn("Failed to stop auth server", {{"error", stop}});
    }
    return err.Wrap("failed to send authentication link");
  }
  // The query holds the sign-in state, which must stay between the link and this process.
  logger_.Info("Authentication link has been sent",
               {{"email", address}, {"callback_url", withoutQuery(*callback_url)}});
  return {};
}

base::Error authenticator::Logout() {
  if (base::Error stop = server_->Stop()) {
    logger_.Warn("Failed to stop auth server during logout", {{"error", stop}});
  }
  clearToken();
  return {};
}

std::string authenticator::GetEmail() const {
  std::shared_lock lock(mu_);
  return email_;
}

base::Result<auth::Token> authenticator::Token(const base::Context& ctx) {
  std::string refresh;
  uint64_t generation = 0;
  {
    std::shared_lock lock(mu_);
    if (validLocked()) return token_;
    refresh = token_.RefreshToken;
    generation = generation_;
  }
  if (base::Error err = refreshToken(ctx, refresh, generation)) {
    return err.Wrap("failed to refresh token");
  }
  std::shared_lock lock(mu_);
  return token_;
}

std::string authenticator::GetDomain() {
  std::string access;
  {
    std::shared_lock lock(mu_);
    access = token_.AccessToken;
  }
  base::Result<std::map<std::string, std::string>> claims = parseToken(access);
  if (!claims) {
    logger_.Error("Failed to parse JWT token", {{"error", claims.error()}});
    return "";
  }
  auto it = claims->find("domain");
  if (it == claims->end()) return "";
  // The claim becomes part of every upload address: only a plain host passes. The value itself
  // is not logged, it may carry anything.
  if (std::string_view reason = domainFault(it->second); !reason.empty()) {
    logger_.Warn("Ignoring the token's domain claim, using the default domain",
                 {{"reason", std::string(reason)}});
    return "";
  }
  return it->second;
}

base::Error authenticator::HandleCallback(const base::Context& ctx, std::string_view code) {
  std::string email;
  uint64_t generation = 0;
  {
    std::shared_lock lock(mu_);
    email = email_;
    generation = generation_;
  }
  logger_.Info("Handling authentication callback", {{"email", email}});
  // The exchange ends with the request or with the agent, whichever goes first.
  auto [exchangeCtx, endExchange] = base::Context::WithCancel(life_);
  const uint64_t watch = ctx.OnDone(endExchange);
  base::Error err = handleOobCode(exchangeCtx, code, email, generation);
  ctx.RemoveOnDone(watch);
  endExchange();
  if (err) logger_.Error("Failed to handle OOB code", {{"error", err}});
  // Only the sign-in this exchange belongs to ends with it: after a newer Login (or a Logout) the
  // server serves, or was stopped for, another one. Checked and stopped under the lock that Login
  // takes to begin a sign-in, so none can begin in between.
  std::unique_lock lock(mu_);
  if (generation != generation_) return err;
  if (base::Error stop = server_->Stop()) {
    logger_.Error("Failed to stop auth server", {{"error", stop}});
  }
  return err;
}

void authenticator::Shutdown() {
  endLife_();
  server_->Close();
}

base::Result<std::string> authenticator::post(const base::Context& ctx, const std::string& url,
                                              std::string content_type, std::string body,
                                              std::string_view status_phrase) {
  if (!httpClient_) return base::Error::New("failed to create request: no HTTP client");
  base::Result<HttpResponse> reply =
      httpClient_->Post(ctx, HttpRequest{url, std::move(content_type), std::move(body)});
  if (!reply) return reply.error().Wrap("failed to send request");
  if (reply->Status != 200) {
    return base::Error::New(std::string(status_phrase) + ": status " +
                            std::to_string(reply->Status));
  }
  return std::move(reply->Body);
}

base::Error authenticator::sendAuthEmail(const base::Context& ctx, const std::string& email,
                                         const std::string& callback_url) {
  nlohmann::ordered_json body;
  body["continue_url"] = callback_url;
  body["email"] = email;
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  base::Result<std::string> reply =
      post(ctx, emailUrl_, "application/json", std::move(text), "failed to send request");
  return reply ? base::Error() : reply.error();
}

base::Error authenticator::handleOobCode(const base::Context& ctx, std::string_view code,
                                         const std::string& email, uint64_t generation) {
  nlohmann::ordered_json body;
  body["email"] = email;
  body["oobCode"] = std::string(code);
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  base::Result<std::string> reply =
      post(ctx, oobCodeUrl_, "application/json", std::move(text), "failed to handle OOB code");
  if (!reply) return reply.error();

  auto members = stringMembers(*reply, {"idToken", "refreshToken", "expiresIn", "email"});
  if (!members) return members.error().Wrap("failed to unmarshal response body");
  auto& m = *members;
  // A reply without a token must not replace the record held (it would sign the user out).
  if (m["idToken"].empty()) {
    return base::Error::New("failed to unmarshal response body: reply carries no idToken");
  }
  base::Result<int64_t> seconds = parseSeconds(m["expiresIn"]);
  if (!seconds) return seconds.error().Wrap("failed to convert expiresIn to int");

  auth::Token record;
  record.AccessToken = m["idToken"];
  record.TokenType = "Bearer";
  record.RefreshToken = m["refreshToken"];
  record.Expiry = options_.Clock->WallNow() + std::chrono::seconds(*seconds);
  if (base::Error err = saveToken(record, generation)) return err.Wrap("failed to save token");
  logger_.Info("Authentication successful via OOB code");
  return {};
}

base::Error authenticator::refreshToken(const base::Context& ctx,
                                        const std::string& refresh_token, uint64_t generation) {
  std::string form = "grant_type=refresh_token&refresh_token=" + formEscape(refresh_token);
  base::Result<std::string> reply = post(ctx, tokenUrl_, "application/x-www-form-urlencoded",
                                         std::move(form), "failed to refresh token");
  if (!reply) return reply.error();

  auto members = stringMembers(*reply, {"expires_in", "token_type", "refresh_token", "id_token",
                                        "user_id", "project_id"});
  if (!members) return members.error().Wrap("failed to unmarshal response body");
  auto& m = *members;
  if (m["id_token"].empty()) {
    return base::Error::New("failed to unmarshal response body: reply carries no id_token");
  }
  base::Result<int64_t> seconds = parseSeconds(m["expires_in"]);
  if (!seconds) return seconds.error().Wrap("failed to convert expiresIn to int");

  auth::Token record;
  record.AccessToken = m["id_token"];
  record.TokenType = "Bearer";
  // A reply without a new refresh token keeps the one that just worked.
  record.RefreshToken = m["refresh_token"].empty() ? refresh_token : m["refresh_token"];
  record.Expiry = options_.Clock->WallNow() + std::chrono::seconds(*seconds);
  if (base::Error err = saveToken(record, generation)) return err.Wrap("failed to save token");
  logger_.Info("ID token refreshed successfully");
  return {};
}

base::Error authenticator::saveToken(const auth::Token& record, uint64_t generation) {
  std::unique_lock lock(mu_);
  if (generation != generation_) return SignInChanged();
  base::Result<std::string> json = EncodeToken(record);
  if (!json) return json.error().Wrap("failed to marshal token data");
  if (!options_.Storage) return base::Error::New("failed to save token to secure storage: no store");
  if (base::Error err = options_.Storage->Save(kService, kAccount, *json)) {
    return err.Wrap("failed to save token to secure storage");
  }
  token_ = record;
  adoptEmailLocked();
  notifyUpdate();
  logger_.Info("Token saved securely to keychain (accessible in background)");
  return {};
}

base::Error authenticator::loadToken() {
  std::unique_lock lock(mu_);
  if (!options_.Storage) return base::Error::New("failed to check token existence: no store");
  base::Result<bool> exists = options_.Storage->Exists(kService, kAccount);
  if (!exists) return exists.error().Wrap("failed to check token existence");
  if (!*exists) return base::Error::New("token does not exist in secure storage");
  base::Result<std::string> json = options_.Storage->Load(kService, kAccount);
  if (!json) return json.error().Wrap("failed to load token from secure storage");
  base::Result<auth::Token> record = DecodeToken(*json);
  if (!record) return record.error().Wrap("failed to unmarshal token data");
  token_ = std::move(*record);
  adoptEmailLocked();
  notifyUpdate();
  logger_.Info("Token loaded successfully from secure storage");
  return {};
}

void authenticator::clearToken() {
  std::unique_lock lock(mu_);
  ++generation_;
  token_ = auth::Token{};
  email_.clear();
  base::Error err = options_.Storage ? options_.Storage->Delete(kService, kAccount)
                                     : base::Error::New("no store");
  if (err) {
    logger_.Warn("Failed to delete token from secure storage", {{"error", err}});
  } else {
    logger_.Info("Token cleared from secure storage");
  }
  notifyUpdate();
}

std::shared_ptr<authenticator> NewAuthenticator(base::Logger logger,
                                                std::shared_ptr<HttpClient> http,
                                                const std::string& /*base_dir*/,
                                                AuthenticatorOptions options) {
  return std::make_shared<authenticator>(std::move(logger), std::move(http), std::move(options));
}

}  // namespace ovel::auth
