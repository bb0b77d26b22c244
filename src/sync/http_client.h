// The HTTPS client the uploader's requests go through: one overall time limit per request, the
// identity token as a bearer token on every request, and cancellation through a base::Context.
#pragma once

#include <memory>
#include <mutex>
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

// How much of the reply body a request reads.
enum class ReplyBody {
  kWhole,    // all of it; a body over the client's MaxResponseBytes fails the request
  kExcerpt,  // at most kReplyExcerptReadBytes, enough for an excerpt; the rest is never read
  kNone,     // nothing: the transfer ends once the status line and headers are in
};

// What a kExcerpt request reads at most: room for an excerpt and any secret cut off inside it.
inline constexpr size_t kReplyExcerptReadBytes = 16u << 10;

struct HttpRequest {
  std::string Method;  // "GET", "PUT", ...
  std::string Url;
  std::vector<HttpHeader> Headers;
  std::string Body;  // sent whole, with its length, when the method has a body
  ReplyBody Reply = ReplyBody::kWhole;
};

struct HttpResponse {
  long Status = 0;
  std::string Body;  // as read (see ReplyBody); raw server text, never for logs
  // The body's start, safe to quote in an error or a log line (ReplyExcerpt with the bearer token
  // and every request header value masked).
  std::string Excerpt;
};

struct HttpClientOptions {
  // The whole request, from sending to the last byte of the reply.
  base::Duration Timeout = std::chrono::seconds(30);
  // kWhole replies larger than this fail rather than grow without bound.
  size_t MaxResponseBytes = 4u << 20;
  // Extra trusted certificate authorities (PEM file) in place of the system's; empty: the system's.
  std::string CaFile;
  // "host:port:address" entries that bypass name resolution (test servers on 127.0.0.1).
  std::vector<std::string> Resolve;
  // Honour http_proxy/https_proxy from the environment.
  bool UseEnvironmentProxy = true;
};

// HTTPS only: "http://" addresses fail before anything is sent, and redirects are never followed.
// Keeps idle transfer handles (and with them open connections) for the next request, so the
// requests of one upload pass share a connection; Do may be called from several threads at once.
class HttpClient {
 public:
  HttpClient(std::shared_ptr<TokenSource> tokens, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Asks the token source, then sends the request with "Authorization" set and reads the reply as
  // request.Reply says. Any status is a response; errors are transport failures (no token, bad
  // address, plain HTTP, connection, TLS, time limit, cancellation of ctx: that error Is()
  // ctx.Err()). Texts never carry header values.
  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& request) const;

 private:
  struct transfer;
  std::unique_ptr<transfer> take() const;
  void giveBack(std::unique_ptr<transfer> t) const;

  std::shared_ptr<TokenSource> tokens_;
  HttpClientOptions options_;
  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<transfer>> idle_;  // guarded by mu_
};

}  // namespace ovel::sync
