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
                                          const HttpRequest& request) const {
  const std::string what = request.Method + " \"" + request.Url + "\"";
  auto fail = [&](std::string_view cause) { return base::Error::New(what + ": " + std::string(cause)); };

  if (!tokens_) return fail("no token source");
  if (!client_) return fail("no HTTP client");
  base::Result<std::string> token = tokens_->Token(ctx);
  if (!token) return token.error();
  if (net::HasLineBreak(*token)) return fail("identity token is not a valid header value");

  net::Request out{request.Method, request.Url, {}, request.Body};
  out.Headers.reserve(request.Headers.size() + 1);
  for (const HttpHeader& h : request.Headers) out.Headers.push_back({h.Name, h.Value});
  out.Headers.push_back({"Authorization", "Bearer " + *token});
  switch (request.Reply) {
    case ReplyBody::kWhole: out.Reply = net::ReplyBody::kWhole; break;
    case ReplyBody::kExcerpt:
      out.Reply = net::ReplyBody::kPrefix;
      out.PrefixBytes = kReplyExcerptReadBytes;
      break;
    case ReplyBody::kNone: out.Reply = net::ReplyBody::kNone; break;
  }
  base::Result<net::Response> reply = client_->Do(ctx, out);
  if (!reply) return reply.error();

  HttpResponse response;
  response.Status = reply->Status;
  response.Body = std::move(reply->Body);
  if (request.Reply != ReplyBody::kNone) {
    std::vector<std::string_view> secrets{*token};
    for (const HttpHeader& hdr : request.Headers) secrets.push_back(hdr.Value);
    response.Excerpt = ReplyExcerpt(response.Body, secrets);
  }
  return response;
}

}  // namespace ovel::sync
