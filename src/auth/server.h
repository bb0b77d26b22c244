// The sign-in callback server: a small HTTP server on the loopback addresses that listens only
// while a sign-in is pending. It holds one port on both ::1 and 127.0.0.1 (127.0.0.1 alone where
// the host has no IPv6 loopback), so no other local process can take the link on either address.
// The browser comes back to "http://localhost:<port>/callback?state=...&oobCode=..." and the
// server hands the one-time code to the authenticator, then answers with a result page.
// Hostile local peers cannot hold it: a request may hold no more than 64 KiB, bodies are never
// read, a connection without a complete request head after HeadTimeout is closed, and at the
// connection limit the oldest connection still without a complete head makes way for the next, so
// idle peers cannot keep the browser out. Only a request that carries the state of the latest
// Start, addressed to this very listener (its Host), reaches the authenticator: a page elsewhere
// cannot plant a code. Refused callbacks are logged at most once a second, with their count.
//
// Each listener is served by one thread of its own, which alone runs the HTTP daemon, from its
// first request to its stop: no request is ever read while the daemon stops. Each code exchange
// runs on a worker of its own while its request waits suspended, so the listener goes on serving;
// the link opened again during or after its exchange gets that exchange's answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

struct MHD_Connection;

namespace ovel::auth {

// Called with each valid one-time code, on a worker of its own (the listener goes on serving).
// ctx is cancelled when a shutdown's grace runs out.
using Callback = std::function<base::Error(const base::Context& ctx, std::string_view code)>;

// What the authenticator sees of the server.
class Server {
 public:
  virtual ~Server() = default;
  // Starts listening unless already listening; answers the callback address either way, with a
  // new random state: links handed out before stop working.
  virtual base::Result<std::string> Start() = 0;
  // Forgets the listener at once (the next Start listens anew), begins a background shutdown and
  // returns; always succeeds.
  virtual base::Error Stop() = 0;
  // Stops what still runs and waits until every worker, and with them every callback, has ended.
  // Idempotent; not from inside a callback.
  virtual void Close() = 0;
};

struct ServerOptions {
  // A connection that has not delivered a complete request head within this is closed, however
  // slowly it keeps sending. Measured on Clock.
  std::chrono::milliseconds HeadTimeout{3000};
  // A connection on which nothing moves for this long is closed. Every connection serves one
  // request; a shutdown closes the connections without a request in progress at once.
  std::chrono::seconds IdleTimeout{5};
  // How long a shutdown lets requests in progress finish before it drops them.
  std::chrono::milliseconds ShutdownGrace{5000};
  // A sign-in still pending this long after its Start ends: the server stops.
  base::Duration PendingLimit = std::chrono::minutes(30);
  // Drives PendingLimit, HeadTimeout and the pace of the rejection log; must outlive the server.
  // Null: the system clock.
  base::Clock* Clock = nullptr;
  // The port each attempt to listen tries, for tests that hold ports first; empty: one the
  // system finds free on ::1 (or on 127.0.0.1 without IPv6). A port taken on either address is
  // passed over.
  std::function<int()> ProposePort;
};

class server final : public Server {
 public:
  // Prefer NewServer. Stopped until Start.
  server(base::Logger logger, Callback callback, ServerOptions options = {});
  // Shuts down what still runs (requests get the grace period) and joins every worker.
  ~server() override;
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Any thread. "failed to create listener: ..." when the port cannot be opened.
  base::Result<std::string> Start() override;
  // Any thread, also an exchange worker inside the callback: never waits for the shutdown.
  base::Error Stop() override;
  void Close() override;

  // Waits until every shutdown begun so far has finished; false when limit passed first.
  bool WaitForShutdowns(std::chrono::milliseconds limit);

 private:
  struct running;
  friend struct daemonHooks;

  std::string callbackUrl() const;  // needs mu_ held
  // Why a request does not come from a browser on this listener (a foreign Host or Origin; the
  // caller answers 400); null when it does.
  const char* foreign(const running& r, MHD_Connection* c) const;
  // Answers a request to the callback path; on r's thread, with the head complete.
  int handleCallback(running& r, MHD_Connection* c, const std::string& method);
  // r's thread: runs its daemon until the shutdown ends it, then stops the daemon.
  void serve(running* r);
  // Lets requests in progress finish (up to the grace), then closes everything and joins.
  void shutdown(const std::shared_ptr<running>& r);
  // Hands r to a background shutdown task; needs tasks_mu_ held.
  void retireLocked(std::shared_ptr<running> r);
  void expireAfterLimit(running* r);
  void reapShutdowns();

  const base::Logger logger_;
  const Callback callback_;
  const ServerOptions options_;
  base::Clock& clock_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<running> running_;  // guarded by mu_; present while listening
  std::string state_;                 // guarded by mu_; the state of the latest Start

  struct shutdownTask {
    bool finished = false;  // guarded by tasks_mu_
    std::jthread thread;    // last: joined before the flag it sets goes away
  };
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  std::vector<std::unique_ptr<shutdownTask>> tasks_;  // guarded by tasks_mu_
};

std::shared_ptr<server> NewServer(base::Logger logger, Callback callback,
                                  ServerOptions options = {});

}  // namespace ovel::auth
