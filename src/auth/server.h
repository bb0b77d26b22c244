// The sign-in callback server: a small HTTP server on 127.0.0.1 that listens only while a sign-in
// is pending. The browser comes back to "http://localhost:<port>/callback?oobCode=..." and the
// server hands the one-time code to the authenticator, then answers with a result page.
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

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace ovel::auth {

// Called with each valid one-time code, on the request's worker. ctx is cancelled when the server
// is closed forcibly.
using Callback = std::function<base::Error(const base::Context& ctx, std::string_view code)>;

// What the authenticator sees of the server.
class Server {
 public:
  virtual ~Server() = default;
  // Starts listening unless already listening; answers the callback address either way.
  virtual base::Result<std::string> Start() = 0;
  // Begins a background shutdown and returns at once; always succeeds.
  virtual base::Error Stop() = 0;
};

struct ServerOptions {
  std::chrono::seconds ReadTimeout{30};
  std::chrono::seconds WriteTimeout{30};
  // A connection that sends no request within this is dropped. Every connection serves one
  // request, so no idle connection can hold a shutdown open for longer than this.
  std::chrono::seconds IdleTimeout{5};
  // How long a shutdown lets requests in progress finish before it drops them.
  std::chrono::milliseconds ShutdownGrace{5000};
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
  // Any thread, also a request worker inside the callback: never waits for the shutdown.
  base::Error Stop() override;

  // Waits until every shutdown begun so far has finished; false when limit passed first.
  bool WaitForShutdowns(std::chrono::milliseconds limit);

 private:
  struct running;

  std::string callbackUrl() const;  // needs mu_ held
  void shutdown(const std::shared_ptr<running>& r);
  void reapShutdowns();

  const base::Logger logger_;
  const Callback callback_;
  const ServerOptions options_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<running> running_;  // guarded by mu_; present while listening or stopping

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
