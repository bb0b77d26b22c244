/*
 * Sends the uploader's requests. Each call fetches a bearer token from the TokenSource, adds it to
 * a copy of the request and sends it through the shared net::Client. When a body was read, it
 * attaches an excerpt with secret values masked.
 */
#include "sync/http_client.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sync/reply_excerpt.h"

namespace ovel::sync {

HttpClient::HttpClient(std::shared_ptr<TokenSource> tokens, HttpClientOptions options)
    : HttpClient(std::move(tokens), std::make_shared<const net::Client>(std::move(options))) {}

HttpClient::HttpClient(std::shared_ptr<TokenSource> tokens, std::shared_ptr<const net::Client> client)
    : tokens_(std::move(tokens)), client_(std::move(client)) {}

base::Result<HttpResponse> HttpClient::Do(const base::Context& ctx,
                                          const net::Request& request) const {
  auto fail = [&](std::string_view cause) {
    return base::Error::New(net::RequestName(request) + ": " + std::string(cause));
  };
  if (!tokens_) return fail("no token source");
  if (!client_) return fail("no HTTP client");
  base::Result<std::string> token = tokens_->Token(ctx);
  if (!token) return token.error();
  // A line break in the token would split the header line, so such a token is refused before
  // anything is sent.
  if (net::HasLineBreak(*token)) return fail("identity token is not a valid header value");

  net::Request out = request;
  out.Headers.push_back({"Authorization", "Bearer " + *token});
  base::Result<net::Response> reply = client_->Do(ctx, out);
  if (!reply) return reply.error();

  HttpResponse response{std::move(*reply), {}};
  if (request.Reply != net::ReplyBody::kNone) {
    // The token and the caller's header values are masked; the added Authorization header is
    // covered by the token itself.
    std::vector<std::string_view> secrets{*token};
    for (const net::Header& h : request.Headers) secrets.push_back(h.Value);
    response.Excerpt = ReplyExcerpt(response.Body, secrets);
  }
  return response;
}

}  // namespace ovel::sync
