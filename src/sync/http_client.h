// The uploader's HTTP client: the agent's HTTPS client with the identity token as a bearer token on
// every request and a quotable excerpt of each reply.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"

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

// What a request that wants an excerpt of the reply reads at most (net::ReplyBody::kPrefix with
// this many PrefixBytes): room for an excerpt and any secret cut off inside it.
inline constexpr size_t kReplyExcerptReadBytes = 16u << 10;

// A reply as the agent's HTTPS client reads it, and what this client adds.
struct HttpResponse : net::Response {
  // The body's start, safe to quote in an error or a log line (ReplyExcerpt with the bearer token
  // and every request header value masked); empty for a request that read no body.
  std::string Excerpt;
};

// The shared client's settings: time limit, reply cap, trusted authorities, resolver overrides
// and proxy use.
using HttpClientOptions = net::ClientOptions;

// The uploader's requests over the agent's HTTPS client (HTTPS only, no redirects, connections
// kept between requests); Do may be called from several threads at once.
class HttpClient {
 public:
  HttpClient(std::shared_ptr<TokenSource> tokens, HttpClientOptions options = {});
  HttpClient(std::shared_ptr<TokenSource> tokens, std::shared_ptr<const net::Client> client);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Asks the token source, then sends the request with "Authorization" added and reads the reply
  // as request.Reply says (net::Client::Do). Any status is a response; errors are transport
  // failures (no token, bad address, plain HTTP, connection, TLS, time limit, a success before the
  // whole body was sent, cancellation of ctx: that error Is() ctx.Err()). Texts never carry
  // header values.
  base::Result<HttpResponse> Do(const base::Context& ctx, const net::Request& request) const;

 private:
  std::shared_ptr<TokenSource> tokens_;
  std::shared_ptr<const net::Client> client_;
};

}  // namespace ovel::sync
