// The authenticator: e-mail-link sign-in through the service's sign-in endpoint and the local
// callback server, the code exchange and on-demand refresh of the identity token, its keychain
// copy, and the two claims the agent reads from it ("email", "domain").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "auth/keychain_storage.h"
#include "auth/server.h"
#include "auth/token.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"

namespace ovel::auth {

// One POST with a body: all the authenticator asks of an HTTP client.
struct HttpRequest {
  std::string Url;
  std::string ContentType;
  std::string Body;
};
struct HttpResponse {
  long Status = 0;
  std::string Body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and reads the whole reply; any status is a response. Errors are transport
  // failures (including cancellation of ctx). Error texts never carry the address's query.
  virtual base::Result<HttpResponse> Post(const base::Context& ctx, const HttpRequest& request) = 0;
};

struct HttpClientOptions {
  // The whole request; keeps a refresh that never gets an answer from holding up uploads forever.
  base::Duration Timeout = std::chrono::seconds(30);
  size_t MaxResponseBytes = 1u << 20;
  // Extra trusted certificate authorities (PEM file) in place of the system's; empty: the system's.
  std::string CaFile;
};

// Over the agent's HTTPS client (net::Client): HTTPS only, no redirects, proxies from the
// environment. Any thread, several requests at once.
std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options = {});

// Where the three requests go. Each address gets the query value "key" appended.
struct Endpoints {
  std::string SignInUrl;            // the service's e-mail endpoint (whole address)
  std::string IdentityToolkitBase;  // scheme and host of the Identity Toolkit REST API
  std::string SecureTokenBase;      // scheme and host of the Secure Token API
};
// The build's sign-in address and Google's published hosts.
Endpoints DefaultEndpoints();

struct AuthenticatorOptions {
  // Drives token expiry; must outlive the authenticator.
  base::Clock* Clock = &base::SystemClock();
  // The keychain store (NewSecureStorage over the platform keychain in the agent). Required.
  std::shared_ptr<SecureStorage> Storage;
  Endpoints Addresses = DefaultEndpoints();
  // Builds the callback server around the given callback; empty: NewServer.
  std::function<std::shared_ptr<Server>(base::Logger, Callback)> MakeServer;
  // The agent's context. Sign-ins and code exchanges also run under it, so cancelling it (the
  // agent quitting) ends them at once and stops the callback server; no sign-in starts after.
  base::Context Lifetime = base::Context::Background();
};

class authenticator {
 public:
  // Prefer NewAuthenticator. Builds the callback server and loads the stored token (a failure
  // leaves it signed out).
  authenticator(base::Logger logger, std::shared_ptr<HttpClient> http, AuthenticatorOptions options);
  // Cancels what still runs and closes the callback server (joining its callbacks) while every
  // member is still whole.
  ~authenticator();
  authenticator(const authenticator&) = delete;
  authenticator& operator=(const authenticator&) = delete;

  // Starts an e-mail-link sign-in for email: the callback server listens and the service mails
  // the link. Succeeds at once, sending nothing, when a valid token is held. Any thread.
  base::Error Login(const base::Context& ctx, std::string_view email);
  // Stops the callback server and forgets the token (keychain item included). Always succeeds.
  base::Error Logout();
  // The address of the pending sign-in, then the token's "email" claim; empty when signed out.
  std::string GetEmail() const;
  // Signalled (collapsing, never blocking) whenever the sign-in state may have changed.
  base::Signal& UpdateChannel() { return updateCh_; }
  // A copy of the identity token, refreshed first when it is missing or within 10 s of expiry.
  // A refused refresh keeps the old token held. Any thread; the refresh runs under ctx, so the
  // caller can cancel it. A refresh that returns after a Logout or a newer Login is dropped.
  base::Result<auth::Token> Token(const base::Context& ctx);
  // The token's "domain" claim when it is a plain host name with an optional port; empty (the
  // caller's default domain) when there is none, the token cannot be read, or the claim is anything
  // else (a warning then names the reason, never the value).
  std::string GetDomain();
  // The callback server's callback: exchanges the one-time code for a token, then stops the
  // server unless a newer Login or a Logout came meanwhile. Runs on the server's exchange worker;
  // the exchange ends when ctx or the authenticator's lifetime is cancelled, whichever comes first.
  base::Error HandleCallback(const base::Context& ctx, std::string_view code);
  // Ends sign-in for good: cancels what runs (code exchanges, a pending sign-in) and waits until
  // the callback server and its workers have ended, so their last lines are written. Idempotent;
  // not from inside a callback.
  void Shutdown();

 private:
  base::Error loadToken();
  base::Error sendAuthEmail(const base::Context& ctx, const std::string& email,
                            const std::string& callback_url);
  base::Error handleOobCode(const base::Context& ctx, std::string_view code,
                            const std::string& email, uint64_t generation);
  base::Error refreshToken(const base::Context& ctx, const std::string& refresh_token,
                           uint64_t generation);
  // Answers the reply of a POST as a body, or the request's failure with its fixed phrases.
  base::Result<std::string> post(const base::Context& ctx, const std::string& url,
                                 std::string content_type, std::string body,
                                 std::string_view status_phrase);
  // Adopts and stores record only while the sign-in is still the one the request began under.
  base::Error saveToken(const auth::Token& record, uint64_t generation);
  void clearToken();
  void notifyUpdate() { updateCh_.Notify(); }
  // Needs mu_ held (either way).
  bool validLocked() const;
  // Needs mu_ held exclusively: email from the record's "email" claim, when it has one.
  void adoptEmailLocked();

  const base::Logger logger_;
  const std::shared_ptr<HttpClient> httpClient_;
  const AuthenticatorOptions options_;
  const std::string emailUrl_;
  const std::string oobCodeUrl_;
  const std::string tokenUrl_;
  base::Signal updateCh_;

  mutable std::shared_mutex mu_;
  std::string email_;   // guarded by mu_
  auth::Token token_;   // guarded by mu_
  // Bumped by Login and Logout: a refresh or code exchange begun under an older value is not
  // adopted, so a logout is never undone and a newer sign-in is never overwritten.
  uint64_t generation_ = 0;  // guarded by mu_

  // A child of options_.Lifetime that the destructor also cancels.
  base::Context life_ = base::Context::Background();
  base::CancelFunc endLife_;
  uint64_t lifeWatch_ = 0;  // stops the callback server when life_ ends

  std::shared_ptr<Server> server_;  // set once by the constructor; never replaced
};

// The error a refresh or code exchange answers when a Logout or a newer Login came while it was in
// flight: its result is dropped.
const base::Error& SignInChanged();

// The string-valued claims of a JWT's payload (other claims are left out). The signature is not verified: the claims only pick the address
// shown in the menu and the service domain, and the service checks the token itself.
base::Result<std::map<std::string, std::string>> parseToken(std::string_view token);

// Builds the authenticator and loads the stored token (a failure leaves it signed out). The base
// directory is accepted for symmetry with the other components and not used.
std::shared_ptr<authenticator> NewAuthenticator(base::Logger logger,
                                                std::shared_ptr<HttpClient> http,
                                                const std::string& base_dir,
                                                AuthenticatorOptions options);

// Adapters to the narrow interfaces the uploader declares: Interface has
// `base::Result<std::string> Token(const base::Context&)` (the bearer token) or
// `std::string GetDomain()`.
template <typename Interface>
std::shared_ptr<Interface> TokenSourceViewOf(std::shared_ptr<authenticator> a) {
  class view final : public Interface {
   public:
    explicit view(std::shared_ptr<authenticator> a) : a_(std::move(a)) {}
    base::Result<std::string> Token(const base::Context& ctx) override {
      base::Result<auth::Token> t = a_->Token(ctx);
      if (!t) return t.error();
      return t->AccessToken;
    }

   private:
    std::shared_ptr<authenticator> a_;
  };
  if (!a) return nullptr;
  return std::make_shared<view>(std::move(a));
}

template <typename Interface>
std::shared_ptr<Interface> DomainProviderViewOf(std::shared_ptr<authenticator> a) {
  class view final : public Interface {
   public:
    explicit view(std::shared_ptr<authenticator> a) : a_(std::move(a)) {}
    std::string GetDomain() override { return a_->GetDomain(); }

   private:
    std::shared_ptr<authenticator> a_;
  };
  if (!a) return nullptr;
  return std::make_shared<view>(std::move(a));
}

}  // namespace ovel::auth
