// The agent's one HTTPS client (libcurl), below the sign-in and the uploader: HTTPS only, no
// redirects, one overall time limit per request, header values checked before anything is sent,
// cancellation through a base::Context that never waits on a name lookup, and connections kept for
// the next request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace ovel::net {

struct Header {
  std::string Name;
  std::string Value;
};

// How much of the reply body a request reads.
enum class ReplyBody {
  kWhole,   // all of it; a body over the client's MaxResponseBytes fails the request
  kPrefix,  // at most Request::PrefixBytes; the rest is never read
  kNone,    // nothing: the transfer ends once the status line and headers are in
};

struct Request {
  std::string Method;  // "GET", "HEAD", "PUT", "POST", ...
  std::string Url;
  std::vector<Header> Headers;
  // Sent whole, with its length, for every method but GET and HEAD; must stay valid during Do.
  std::string_view Body;
  ReplyBody Reply = ReplyBody::kWhole;
  size_t PrefixBytes = 0;  // for kPrefix
  // How error texts name the request; empty: the method and the quoted address. Callers whose
  // address carries a secret (a key in the query) give a form without it.
  std::string What;
};

// How error texts name the request: What, else the method and the quoted address.
std::string RequestName(const Request& request);

struct Response {
  long Status = 0;
  std::string Body;  // as read (see ReplyBody); raw server text, never for logs
};

struct ClientOptions {
  // The whole request, from the name lookup to the last byte of the reply.
  base::Duration Timeout = std::chrono::seconds(30);
  // kWhole replies larger than this fail rather than grow without bound.
  size_t MaxResponseBytes = 4u << 20;
  // Extra trusted certificate authorities (PEM file) in place of the system's; empty: the system's.
  std::string CaFile;
  // "host:port:address" entries that bypass name resolution (test servers on 127.0.0.1).
  std::vector<std::string> Resolve;
  // Honour http_proxy/https_proxy from the environment.
  bool UseEnvironmentProxy = true;
  // Fault seam for tests: asked with libcurl's name of each option before it is set
  // ("PROTOCOLS_STR", "QUICK_EXIT", ...); true makes the option count as refused, as a libcurl
  // without it would answer. Empty: every option goes to libcurl.
  std::function<bool(std::string_view option)> RefuseOption;
};

// Any thread, several requests at once. Keeps a few idle transfer handles (and with them their
// open connections) for later requests, so the requests of one upload pass share a connection.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the reply as request.Reply says. Any status is a response, except
  // a success status (2xx) that came before the whole body was sent: the service cannot have had
  // it, so that is an error. Errors are transport failures (bad address or header, plain HTTP,
  // name lookup, connection, TLS, time limit, cancellation of ctx: that error Is() ctx.Err()).
  // A cancellation ends the call at once, also while a name lookup hangs. Every option the
  // guarantees above rest on is checked: one that libcurl refuses ends the request with an error
  // naming it, before anything is sent. Texts never carry a header value.
  base::Result<Response> Do(const base::Context& ctx, const Request& request) const;

  // How many transfer handles wait for later requests: only handles whose transfer ran its
  // course (or never started) come back. Any thread.
  size_t IdleTransfers() const;

 private:
  struct transfer;
  std::unique_ptr<transfer> take() const;
  void giveBack(std::unique_ptr<transfer> t) const;

  const ClientOptions options_;
  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<transfer>> idle_;  // guarded by mu_
};

// True when a header name or value could end the header early or start another: a line break or
// a NUL anywhere.
bool HasLineBreak(std::string_view s);

}  // namespace ovel::net
