// The HTTPS client the uploader's requests go through: one overall time limit per request, the
// identity token as a bearer token on every request, and cancellation through a base::Context.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace ovel::sync {

// Where the bearer token comes from (the authenticator in the agent). Called before every request,
// on the requesting thread; an error keeps the request from being sent.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The identity token to send as "Authorization: Bearer <token>". Runs under the request's ctx,
  // so cancelling the request also ends a token refresh it waits on.
  virtual base::Result<std::string> Token(const base::Context& ctx) = 0;
};

struct HttpHeader {
  std::string Name;
  std::string Value;
};

struct HttpRequest {
  std::string Method;  // "GET", "PUT", ...
  std::string Url;
  std::vector<HttpHeader> Headers;
  std::string Body;  // sent whole, with its length, when the method has a body
};

struct HttpResponse {
  long Status = 0;
  std::string Body;
};

struct HttpClientOptions {
  // The whole request, from sending to the last byte of the reply.
  base::Duration Timeout = std::chrono::seconds(30);
  // Replies larger than this fail rather than grow without bound.
  size_t MaxResponseBytes = 32u << 20;
  // Extra trusted certificate authorities (PEM file) in place of the system's; empty: the system's.
  std::string CaFile;
  // "host:port:address" entries that bypass name resolution (test servers on 127.0.0.1).
  std::vector<std::string> Resolve;
  // Honour http_proxy/https_proxy from the environment.
  bool UseEnvironmentProxy = true;
  // Allow "http://" addresses; the agent sends every request over HTTPS only.
  bool AllowPlainHttp = false;
};

// Holds no state between requests; Do may be called from several threads at once.
class HttpClient {
 public:
  HttpClient(std::shared_ptr<TokenSource> tokens, HttpClientOptions options = {});

  // Asks the token source, then sends the request with "Authorization" set and reads the whole
  // reply. Any status is a response; errors are transport failures (no token, bad address,
  // connection, TLS, time limit, cancellation of ctx: that error Is() ctx.Err()). Redirects are
  // not followed. Texts never carry header values.
  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& request) const;

 private:
  std::shared_ptr<TokenSource> tokens_;
  HttpClientOptions options_;
};

}  // namespace ovel::sync
