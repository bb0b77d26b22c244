#include "auth/server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <utility>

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

}  // namespace

struct server::running {
  std::unique_ptr<httplib::Server> http;
  int port = 0;
  // Cancelled when the shutdown gives up waiting: callbacks in progress then abandon their work.
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;
  bool served = false;  // guarded by mu: the serve loop has returned and its workers are joined

  std::jthread serve;  // last: joined before the HTTP server it runs is destroyed
};

server::server(base::Logger logger, Callback callback, ServerOptions options)
    : logger_(std::move(logger)), callback_(std::move(callback)), options_(options) {}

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
  std::vector<std::unique_ptr<shutdownTask>> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins every shutdown still running
}

std::string server::callbackUrl() const {
  if (!running_ || running_->port <= 0) return "";
  return "http://localhost:" + std::to_string(running_->port) + kCallbackPath;
}

base::Result<std::string> server::Start() {
  std::unique_lock lock(mu_);
  logger_.Info("Starting auth server");
  if (running_) return callbackUrl();

  auto r = std::make_shared<running>();
  std::tie(r->ctx, r->cancel) = base::Context::WithCancel(base::Context::Background());
  r->http = std::make_unique<httplib::Server>();
  httplib::Server& http = *r->http;
  http.new_task_queue = [] { return new httplib::ThreadPool(4); };
  http.set_read_timeout(options_.ReadTimeout);
  http.set_write_timeout(options_.WriteTimeout);
  // The server cannot close a connection it is waiting on, so none is kept open after its reply,
  // and a connection opened ahead of time (browsers do) gives up after the idle limit.
  http.set_keep_alive_max_count(1);
  http.set_keep_alive_timeout(std::max<time_t>(1, options_.IdleTimeout.count()));

  running* rp = r.get();
  auto onCallback = [this, rp](const httplib::Request& req, httplib::Response& res) {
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
  running_ = std::move(r);
  logger_.Info("Auth server started");
  return callbackUrl();
}

base::Error server::Stop() {
  logger_.Info("Stopping auth server");
  std::shared_ptr<running> r;
  {
    std::shared_lock lock(mu_);
    r = running_;
  }
  std::lock_guard lock(tasks_mu_);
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
  return {};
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
      lock.unlock();
      r->http->stop();
      lock.lock();
      r->cv.wait(lock, [&] { return r->served; });
    }
    lock.unlock();
    std::unique_lock state_lock(mu_);
    if (running_ == r) running_.reset();
  }
  logger_.Info("Auth server stopped");
}

}  // namespace ovel::auth
