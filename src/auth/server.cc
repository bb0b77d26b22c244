#include "auth/server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "base/strings.h"

namespace ovel::auth {

namespace {

// Shared look of both result pages; each page fills in its colours, heading size and texts.
constexpr const char* kPageTemplate = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="mobile-web-app-capable" content="yes">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ovel Login</title>
<link rel="stylesheet" href="https://fonts.googleapis.com/css2?family=Roboto:wght@300;400;500;700&display=swap">
<style>
* { margin: 0; padding: 0; }
body { font-family: Roboto, sans-serif; background: #f7f7f7; font-size: 0.9em; color: %TEXT%; }
.main { width: 450px; margin: 100px auto 0 auto; }
.frame { display: flex; flex-direction: column; flex-wrap: nowrap; align-items: center;
  border: 1px solid %BORDER%; border-radius: 5px; padding: 70px; background: %BACKGROUND%; }
.logo { width: 100px; height: 100px; }
.content { display: flex; flex-direction: column; align-items: center; margin-top: 30px; gap: 30px; }
h1 { text-align: center; font-size: %HEADING_SIZE%; font-weight: %HEADING_WEIGHT%; }
.hint { text-align: center; }
</style>
</head>
<body>
<div class="main">
<div class="frame">
<img class="logo" alt="Ovel" src="data:image/svg+xml;utf8,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 100 100'%3E%3Ccircle cx='50' cy='50' r='40' fill='none' stroke='%23555' stroke-width='12'/%3E%3C/svg%3E">
<div class="content">
<h1>%HEADING%</h1>
<p class="hint">%HINT%</p>
</div>
</div>
</div>
</body>
</html>
)html";

struct pageStyle {
  const char* heading;
  const char* hint;
  const char* text;
  const char* border;
  const char* background;
  const char* heading_size;
  const char* heading_weight;
};

std::string renderPage(const pageStyle& p) {
  std::string page = kPageTemplate;
  auto fill = [&page](std::string_view key, std::string_view value) {
    for (size_t at = page.find(key); at != std::string::npos; at = page.find(key, at)) {
      page.replace(at, key.size(), value);
      at += value.size();
    }
  };
  fill("%HEADING%", p.heading);
  fill("%HINT%", p.hint);
  fill("%TEXT%", p.text);
  fill("%BORDER%", p.border);
  fill("%BACKGROUND%", p.background);
  fill("%HEADING_SIZE%", p.heading_size);
  fill("%HEADING_WEIGHT%", p.heading_weight);
  return page;
}

const std::string& errorPage() {
  static const std::string page = renderPage(
      {"An unexpected error occurred", "Please try again from the system tray.", "#ff5a5a",
       "#ff5a5a", "#fde8e8", "1.4em", "normal"});
  return page;
}

const std::string& successPage() {
  static const std::string page = renderPage(
      {"Login Success",
       "You can now close this window and check your login status in the system tray.", "#555",
       "#ccc", "#fff", "1.5em", "bold"});
  return page;
}

void plainText(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

constexpr const char* kCallbackPath = "/callback";
constexpr const char* kHealthPath = "/health";
// A request carries nothing large: a short query and a few headers.
constexpr size_t kMaxPayload = 64 * 1024;

// 128 random bits from the system, as hex. Empty when the system cannot give any.
std::string newState() {
  uint8_t bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  return base::LowerHex(bytes);
}

// Compares in time that depends on the lengths only, so a guess learns nothing from timing.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Ends every connection accepted on 127.0.0.1:port in this process. The HTTP library cannot
// drop a connection it is still reading from, so after the grace its sockets are shut down here:
// the blocked read returns and the worker closes the socket itself.
void shutDownConnectionsTo(int port) {
  const long limit = std::min<long>(::sysconf(_SC_OPEN_MAX), 1L << 16);
  for (int fd = 0; fd < limit; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t n = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0) continue;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != port ||
        local.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
      continue;
    }
    n = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0) continue;  // a listener
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

struct server::running {
  std::unique_ptr<httplib::Server> http;
  int port = 0;
  // Cancelled when the shutdown gives up waiting: callbacks in progress then abandon their work.
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::atomic<bool> stopping{false};
  // Cancelled by the shutdown: ends the pending-sign-in wait.
  base::Context expiryCtx = base::Context::Background();
  base::CancelFunc endExpiry;

  std::mutex mu;
  std::condition_variable cv;
  bool served = false;  // guarded by mu: the serve loop has returned and its workers are joined
  base::TimePoint deadline{};  // guarded by mu: when the pending sign-in ends

  std::jthread serve;   // joined before the HTTP server it runs is destroyed
  std::jthread expiry;  // the pending-sign-in wait
};

server::server(base::Logger logger, Callback callback, ServerOptions options)
    : logger_(std::move(logger)),
      callback_(std::move(callback)),
      options_(options),
      clock_(options.Clock ? *options.Clock : base::SystemClock()) {}

std::shared_ptr<server> NewServer(base::Logger logger, Callback callback, ServerOptions options) {
  return std::make_shared<server>(std::move(logger), std::move(callback), options);
}

server::~server() {
  std::shared_ptr<running> r;
  {
    std::unique_lock lock(mu_);
    r = running_;
  }
  if (r && !r->stopping) shutdown(r);
  // Its expiry wait may be stopping the server right now; it ends before anything goes away.
  if (r && r->expiry.joinable()) r->expiry.join();
  r.reset();
  for (;;) {
    std::vector<std::unique_ptr<shutdownTask>> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    tasks.clear();  // joins every shutdown still running, and with them their expiry waits
  }
}

std::string server::callbackUrl() const {
  if (!running_ || running_->port <= 0) return "";
  return "http://localhost:" + std::to_string(running_->port) + kCallbackPath + "?state=" + state_;
}

bool server::admit(const running& r, const std::string& state, const httplib::Request& req,
                   httplib::Response& res) const {
  const std::string port = std::to_string(r.port);
  const std::string host = req.get_header_value("Host");
  const char* reason = nullptr;
  if (host != "localhost:" + port && host != "127.0.0.1:" + port) {
    reason = "foreign host";
  } else if (req.has_header("Origin") &&
             req.get_header_value("Origin") != "http://localhost:" + port &&
             req.get_header_value("Origin") != "http://127.0.0.1:" + port) {
    reason = "foreign origin";
  } else if (state.empty() || !sameSecret(req.get_param_value("state"), state)) {
    reason = req.has_param("state") ? "wrong state" : "missing state";
  }
  if (!reason) return true;
  // Neither the values sent nor the state reach the log.
  logger_.Warn("Rejected callback request", {{"reason", std::string(reason)}});
  plainText(res, 400, "Invalid request");
  return false;
}

base::Result<std::string> server::Start() {
  std::unique_lock lock(mu_);
  logger_.Info("Starting auth server");
  std::string state = newState();
  if (state.empty()) return base::Error::New("failed to create sign-in state");
  if (running_) {
    // A new sign-in: the earlier link stops working and the pending time starts again.
    state_ = std::move(state);
    {
      std::lock_guard r_lock(running_->mu);
      running_->deadline = clock_.Now() + options_.PendingLimit;
    }
    return callbackUrl();
  }

  auto r = std::make_shared<running>();
  std::tie(r->ctx, r->cancel) = base::Context::WithCancel(base::Context::Background());
  std::tie(r->expiryCtx, r->endExpiry) = base::Context::WithCancel(base::Context::Background());
  r->http = std::make_unique<httplib::Server>();
  httplib::Server& http = *r->http;
  http.new_task_queue = [] { return new httplib::ThreadPool(4); };
  http.set_read_timeout(options_.ReadTimeout);
  http.set_write_timeout(options_.WriteTimeout);
  // The server cannot close a connection it is waiting on, so none is kept open after its reply,
  // and a connection opened ahead of time (browsers do) gives up after the idle limit.
  http.set_keep_alive_max_count(1);
  http.set_keep_alive_timeout(std::max<time_t>(1, options_.IdleTimeout.count()));
  http.set_payload_max_length(kMaxPayload);

  running* rp = r.get();
  auto onCallback = [this, rp](const httplib::Request& req, httplib::Response& res) {
    std::string state;
    {
      std::shared_lock state_lock(mu_);
      // A listener already retired answers no link at all.
      if (running_.get() == rp) state = state_;
    }
    if (!admit(*rp, state, req, res)) return;
    // Only GET consumes a code: HEAD (which the library routes to GET handlers) and the rest are
    // refused, so a prefetch cannot spend the link.
    if (req.method != "GET") {
      plainText(res, 405, "Method not allowed");
      return;
    }
    std::string code = req.get_param_value("oobCode");
    if (code.empty()) {
      logger_.Error("Missing oobCode in callback");
      plainText(res, 400, "Missing oobCode parameter");
      return;
    }
    base::Error err = callback_ ? callback_(rp->ctx, code) : base::Error::New("no callback set");
    res.status = 200;
    if (err) {
      logger_.Error("Authentication callback failed", {{"error", err}});
      res.set_content(errorPage(), "text/html");
    } else {
      logger_.Info("Authentication callback successful");
      res.set_content(successPage(), "text/html");
    }
  };
  auto onHealth = [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content("OK", "text/plain; charset=utf-8");
  };
  // Every method reaches the handlers, which answer what the method allows.
  auto route = [&http](const char* path, const httplib::Server::Handler& handler) {
    http.Get(path, handler);
    http.Post(path, handler);
    http.Put(path, handler);
    http.Patch(path, handler);
    http.Delete(path, handler);
    http.Options(path, handler);
  };
  route(kCallbackPath, onCallback);
  route(kHealthPath, onHealth);

  r->port = http.bind_to_any_port("127.0.0.1");
  if (r->port <= 0) {
    return base::Error::New("listen tcp 127.0.0.1:0: cannot bind")
        .Wrap("failed to create listener");
  }
  r->serve = std::jthread([this, rp] {
    bool ok = rp->http->listen_after_bind();
    if (!ok && !rp->stopping) logger_.Error("Auth server error", {{"error", "accept failed"}});
    {
      std::lock_guard served_lock(rp->mu);
      rp->served = true;
    }
    rp->cv.notify_all();
  });
  r->deadline = clock_.Now() + options_.PendingLimit;
  r->expiry = std::jthread([this, rp] { expireAfterLimit(rp); });
  running_ = std::move(r);
  state_ = std::move(state);
  logger_.Info("Auth server started");
  return callbackUrl();
}

void server::expireAfterLimit(running* r) {
  for (;;) {
    base::Duration wait;
    {
      std::lock_guard lock(r->mu);
      wait = r->deadline - clock_.Now();
    }
    if (wait <= base::Duration::zero()) break;
    if (!base::SleepFor(r->expiryCtx, clock_, wait)) return;  // stopped first
  }
  {
    std::shared_lock lock(mu_);
    if (running_.get() != r) return;
  }
  logger_.Info("Sign-in link expired, stopping auth server");
  Stop();
}

base::Error server::Stop() {
  logger_.Info("Stopping auth server");
  std::shared_ptr<running> r;
  {
    // Forgotten at once: a Start from now on listens anew rather than handing out this address.
    std::unique_lock lock(mu_);
    r = std::move(running_);
    running_.reset();
    state_.clear();
  }
  std::lock_guard lock(tasks_mu_);
  retireLocked(std::move(r));
  return {};
}

void server::retireLocked(std::shared_ptr<running> r) {
  reapShutdowns();
  auto task = std::make_unique<shutdownTask>();
  shutdownTask* t = task.get();
  task->thread = std::jthread([this, r, t] {
    shutdown(r);
    {
      std::lock_guard done_lock(tasks_mu_);
      t->finished = true;
    }
    tasks_cv_.notify_all();
  });
  tasks_.push_back(std::move(task));
}

void server::reapShutdowns() {
  std::erase_if(tasks_, [](const std::unique_ptr<shutdownTask>& t) { return t->finished; });
}

bool server::WaitForShutdowns(std::chrono::milliseconds limit) {
  std::unique_lock lock(tasks_mu_);
  return tasks_cv_.wait_for(lock, limit, [this] {
    for (const auto& t : tasks_) {
      if (!t->finished) return false;
    }
    return true;
  });
}

void server::shutdown(const std::shared_ptr<running>& r) {
  if (r) {
    r->stopping = true;
    r->endExpiry();
    auto deadline = std::chrono::steady_clock::now() + options_.ShutdownGrace;
    std::unique_lock lock(r->mu);
    bool graceful = true;
    while (!r->served) {
      // Repeated because a stop that comes before the serve loop has begun does nothing.
      lock.unlock();
      r->http->stop();
      lock.lock();
      if (r->cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return r->served; })) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        graceful = false;
        break;
      }
    }
    if (!graceful) {
      logger_.Error("Failed to shutdown auth server gracefully",
                    {{"error", base::Context::DeadlineExceeded()}});
      r->cancel();
      // Connections still open now (a peer trickling its request, a callback that ignores the
      // cancellation's reply) are closed, so nothing holds the stop past the grace.
      while (!r->served) {
        lock.unlock();
        r->http->stop();
        shutDownConnectionsTo(r->port);
        lock.lock();
        r->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return r->served; });
      }
    }
    lock.unlock();
    std::unique_lock state_lock(mu_);
    if (running_ == r) running_.reset();
  }
  logger_.Info("Auth server stopped");
}

}  // namespace ovel::auth
