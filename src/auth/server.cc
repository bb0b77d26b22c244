#include "auth/server.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <list>
#include <optional>
#include <unordered_map>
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

constexpr const char* kCallbackPath = "/callback";
constexpr const char* kHealthPath = "/health";
// A whole request (head and any body) may hold no more than this of the agent's memory: a request
// carries nothing large, a short query and a few headers. Bodies are never read.
constexpr size_t kMaxRequestBytes = 64 * 1024;
// Enough for a browser's few connections. At the limit the oldest connection without a complete
// head is closed for each new one, so hostile peers cannot lock the browser out.
constexpr size_t kMaxConnections = 256;
// Connections the kernel holds for the server beyond those it serves. They wait there with no time
// limit at all, so the queue is short: a peer past it is held back by the kernel, not by the
// server, and the browser's connection reaches the server after at most this many others.
constexpr unsigned kListenBacklog = 64;
// A flood of refused callbacks writes no more than one warning in this time.
constexpr base::Duration kRefusalLogPace = std::chrono::seconds(1);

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

// Wakes a listener's thread from its wait. Shared with the clock's timers, which may fire after
// the listener has gone.
class wakeup {
 public:
  wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~wakeup() {
    if (fd_ >= 0) ::close(fd_);
  }
  wakeup(const wakeup&) = delete;
  wakeup& operator=(const wakeup&) = delete;

  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Any thread.
  void Notify() const {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
  void Drain() const {
    uint64_t n;
    [[maybe_unused]] ssize_t got = ::read(fd_, &n, sizeof n);
  }

 private:
  const int fd_;
};

// Paces the warning for refused callbacks, so that a flood of them cannot fill the log: the first
// refusal is written at once; later ones are counted and written as one line, with their count and
// reasons, once a second has passed since the line before. Used on a listener's thread only.
class refusalLog {
 public:
  explicit refusalLog(const base::Logger& logger) : logger_(logger) {}

  void Add(const char* reason, base::TimePoint now) {
    ++count_;
    if (std::find(reasons_.begin(), reasons_.end(), reason) == reasons_.end()) {
      reasons_.emplace_back(reason);
    }
    WriteIfDue(now);
  }
  void WriteIfDue(base::TimePoint now) {
    if (count_ > 0 && (!last_ || now - *last_ >= kRefusalLogPace)) write(now);
  }
  // When the refusals counted so far are due to be written; none while nothing waits.
  std::optional<base::TimePoint> Due() const {
    if (count_ == 0 || !last_) return std::nullopt;
    return *last_ + kRefusalLogPace;
  }
  // Writes what is still counted, whatever the pace: the listener ends.
  void Flush(base::TimePoint now) {
    if (count_ > 0) write(now);
  }

 private:
  void write(base::TimePoint now) {
    // Neither the values sent nor the state reach the log.
    logger_.Warn("Rejected callback request", {{"reasons", reasons_}, {"count", count_}});
    count_ = 0;
    reasons_.clear();
    last_ = now;
  }

  const base::Logger& logger_;
  uint64_t count_ = 0;
  std::vector<std::string> reasons_;
  std::optional<base::TimePoint> last_;
};

// A socket descriptor, closed with its holder.
class ownedFd {
 public:
  ownedFd() = default;
  explicit ownedFd(int fd) : fd_(fd) {}
  ~ownedFd() { Reset(); }
  ownedFd(ownedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ownedFd& operator=(ownedFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int Get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The listening sockets of one listener: 127.0.0.1 and, where the host has an IPv6 loopback, ::1,
// both on `port`.
struct loopbackListeners {
  ownedFd v4, v6;
  int port = 0;
};

// How often a port free on ::1 is tried on 127.0.0.1 before the start fails.
constexpr int kPortAttempts = 64;

// A socket of family bound to its loopback address at port (0: one the system picks) and
// listening; the error's number is the one the system gave.
base::Result<ownedFd> listenOn(int family, int port) {
  ownedFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) return base::Error::FromErrno(errno, "socket");
  sockaddr_storage addr{};
  socklen_t size = 0;
  if (family == AF_INET6) {
    const int on = 1;
    ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    size = sizeof *a;
  }
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), size) != 0) {
    return base::Error::FromErrno(errno, "bind");
  }
  if (::listen(fd.Get(), static_cast<int>(kListenBacklog)) != 0) {
    return base::Error::FromErrno(errno, "listen");
  }
  return fd;
}

int boundPort(const ownedFd& fd) {
  sockaddr_storage addr{};
  socklen_t size = sizeof addr;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) return 0;
  return addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// Listens on ::1 and 127.0.0.1 at one port, free on both, before the port is handed out: the
// browser may try either address for "localhost", and a process that held the other one would get
// the link's state and code. Where the host has no IPv6 loopback, on 127.0.0.1 alone. propose
// names the port to try each time (0: one the system finds free on ::1).
base::Result<loopbackListeners> listenLoopback(const std::function<int()>& propose) {
  base::Error last;
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    const int port = propose ? propose() : 0;
    loopbackListeners out;
    base::Result<ownedFd> v6 = listenOn(AF_INET6, port);
    const bool noIpv6 = !v6 && (v6.error().Errno() == EAFNOSUPPORT ||
                                v6.error().Errno() == EADDRNOTAVAIL);
    if (!v6 && !noIpv6) {
      last = v6.error();
      if (last.Errno() == EADDRINUSE) continue;
      break;
    }
    if (v6) {
      out.v6 = std::move(*v6);
      out.port = boundPort(out.v6);
    }
    base::Result<ownedFd> v4 = listenOn(AF_INET, v6 ? out.port : port);
    if (!v4) {
      last = v4.error();
      if (last.Errno() == EADDRINUSE) continue;
      break;
    }
    out.v4 = std::move(*v4);
    out.port = boundPort(out.v4);
    if (out.port > 0) return out;
    last = base::Error::FromErrno(errno, "getsockname");
  }
  return last.Wrap("listen tcp 127.0.0.1:0");
}

std::optional<base::TimePoint> earliest(std::optional<base::TimePoint> a,
                                        std::optional<base::TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

// One listener and its HTTP daemon. The daemon's callbacks reach it through their closure pointer.
struct server::running {
  explicit running(server* s) : owner(s), refusals(s->logger_) {}

  server* const owner;
  // Run, and at the end stopped, by the thread `loop` alone once that runs.
  MHD_Daemon* daemon = nullptr;
  // The listening sockets; the loop accepts from them and hands each connection to the daemon.
  loopbackListeners listeners;
  int port = 0;
  // Cancelled when the shutdown gives up waiting: callbacks in progress then abandon their work.
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::atomic<bool> stopping{false};
  // Cancelled by the shutdown: ends the pending-sign-in wait.
  base::Context endCtx = base::Context::Background();
  base::CancelFunc end;
  const std::shared_ptr<wakeup> wake = std::make_shared<wakeup>();

  std::mutex mu;
  std::condition_variable cv;
  int inProgress = 0;          // guarded by mu: requests that reached a handler, reply not done
  base::TimePoint deadline{};  // guarded by mu: when the pending sign-in ends
  bool draining = false;       // guarded by mu: the shutdown began; accept nothing more
  bool quit = false;           // guarded by mu: the loop ends and stops the daemon

  // A code exchange, run on a worker of its own while the loop goes on serving. The requests that
  // carry its state and code (the link, and any reload of it) wait suspended for its result.
  struct exchange {
    std::string state, code;
    bool done = false;   // guarded by mu
    base::Error result;  // guarded by mu, once done
    std::vector<MHD_Connection*> waiting;  // the loop's own: the requests still suspended
    std::jthread worker;  // last: joined before what it sets goes away
  };
  // Every exchange this listener began, kept to its end so that a reload gets the same answer.
  // Added to by the loop; joined by the shutdown once the loop has ended.
  std::list<exchange> exchanges;

  // The rest belongs to the thread `loop`.

  // A connection the daemon accepted and has not closed yet. Its descriptor stays open while it
  // is listed here: the daemon reports the close before it closes the socket.
  struct connection {
    int fd = -1;
    base::TimePoint accepted;
    bool cut = false;  // shut down here; the daemon closes it on its next turn
    exchange* awaits = nullptr;  // the exchange whose result it waits for, suspended
    // Its place in `headless` while it has sent no complete head and is not cut.
    std::optional<std::list<MHD_Connection*>::iterator> waiting;
  };
  std::unordered_map<MHD_Connection*, connection> connections;
  std::list<MHD_Connection*> headless;  // oldest first
  size_t cutOpen = 0;                   // connections cut and not closed yet
  bool quiesced = false;                // the listening sockets are closed
  refusalLog refusals;
  base::TimerHandle timer;                  // wakes the loop at timerDue
  std::optional<base::TimePoint> timerDue;

  std::jthread expiry;  // the pending-sign-in wait
  std::jthread loop;    // serves the daemon

  void accepted(MHD_Connection* c, int fd, base::TimePoint now) {
    connection& conn = connections[c];
    conn = {fd, now};
    conn.waiting = headless.insert(headless.end(), c);
    // At the limit the daemon accepts nobody else: the oldest peer that has not even sent its
    // head makes way, so idle connections cannot keep the browser queued behind them.
    if (connections.size() - cutOpen >= kMaxConnections && headless.front() != c) {
      cut(connections[headless.front()]);
    }
  }
  void headArrived(MHD_Connection* c) {
    auto it = connections.find(c);
    if (it == connections.end() || !it->second.waiting) return;
    headless.erase(*it->second.waiting);
    it->second.waiting.reset();
  }
  void closed(MHD_Connection* c) {
    auto it = connections.find(c);
    if (it == connections.end()) return;
    if (it->second.cut) --cutOpen;
    if (it->second.waiting) headless.erase(*it->second.waiting);
    connections.erase(it);
  }
  // The daemon notices the shut-down socket on its next turn and closes the connection itself.
  void cut(connection& conn) {
    if (conn.cut) return;
    if (conn.fd >= 0) ::shutdown(conn.fd, SHUT_RDWR);
    conn.cut = true;
    ++cutOpen;
    if (conn.waiting) {
      headless.erase(*conn.waiting);
      conn.waiting.reset();
    }
  }
  // Cuts the connections without a complete head that were accepted headTimeout or longer ago;
  // answers when the next one falls due.
  std::optional<base::TimePoint> cutLateHeads(base::TimePoint now, base::Duration headTimeout) {
    while (!headless.empty()) {
      connection& oldest = connections[headless.front()];
      if (now - oldest.accepted < headTimeout) return oldest.accepted + headTimeout;
      cut(oldest);
    }
    return std::nullopt;
  }
  // Stops accepting and closes every connection without a complete head; requests in progress go
  // on.
  void quiesce() {
    listeners.v4.Reset();
    listeners.v6.Reset();
    quiesced = true;
    while (!headless.empty()) cut(connections[headless.front()]);
  }
  // Hands the connections waiting on the listening sockets to the daemon while it has room.
  void acceptWaiting() {
    for (ownedFd* listener : {&listeners.v4, &listeners.v6}) {
      while (listener->Get() >= 0 && connections.size() < kMaxConnections) {
        sockaddr_storage addr{};
        socklen_t size = sizeof addr;
        const int fd = ::accept4(listener->Get(), reinterpret_cast<sockaddr*>(&addr), &size,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          break;
        }
        // The daemon closes the socket itself when it cannot take it.
        MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&addr), size);
      }
    }
  }
  // The exchange a resumed request waited for; null for any other request.
  exchange* awaited(MHD_Connection* c) {
    auto it = connections.find(c);
    return it == connections.end() ? nullptr : it->second.awaits;
  }
  // Runs the callback for code on a worker of its own.
  exchange& beginExchange(const std::string& state, const std::string& code);
  // The exchange this listener began for state and code, if any.
  exchange* exchangeFor(const std::string& state, const std::string& code) {
    for (exchange& e : exchanges) {
      if (sameSecret(e.state, state) && sameSecret(e.code, code)) return &e;
    }
    return nullptr;
  }
  // Lets the requests of finished exchanges go on to their answer; with all, lets every
  // suspended request go (the daemon then closes those whose exchange has not finished). Answers
  // whether any went on: the daemon's next turn must then come at once.
  bool resumeFinished(bool all) {
    bool resumed = false;
    for (exchange& e : exchanges) {
      if (e.waiting.empty()) continue;
      {
        std::lock_guard lock(mu);
        if (!e.done && !all) continue;
      }
      for (MHD_Connection* c : e.waiting) MHD_resume_connection(c);
      e.waiting.clear();
      resumed = true;
    }
    return resumed;
  }
};

namespace {

// Marks a request that reached a handler, so its completion can be counted.
char kInProgress;

MHD_Result reply(MHD_Connection* c, unsigned status, const std::string& body, const char* type,
                 bool nosniff = false) {
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  if (nosniff) MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  // One request per connection: nothing idles on it afterwards.
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result ok = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ok;
}

// The result page of a finished exchange.
MHD_Result resultPage(MHD_Connection* c, const base::Error& result) {
  return reply(c, 200, result ? errorPage() : successPage(), "text/html");
}

// Plain-text replies: the message and a line feed.
MHD_Result plainText(MHD_Connection* c, unsigned status, std::string_view message) {
  return reply(c, status, std::string(message) + "\n", "text/plain; charset=utf-8", true);
}

std::optional<std::string> value(MHD_Connection* c, MHD_ValueKind kind, const char* key) {
  const char* v = MHD_lookup_connection_value(c, kind, key);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

server::server(base::Logger logger, Callback callback, ServerOptions options)
    : logger_(std::move(logger)),
      callback_(std::move(callback)),
      options_(options),
      clock_(options.Clock ? *options.Clock : base::SystemClock()) {}

std::shared_ptr<server> NewServer(base::Logger logger, Callback callback, ServerOptions options) {
  return std::make_shared<server>(std::move(logger), std::move(callback), options);
}

server::~server() { Close(); }

void server::Close() {
  std::shared_ptr<running> r;
  {
    std::unique_lock lock(mu_);
    r = std::move(running_);
    running_.reset();
    state_.clear();
  }
  if (r && !r->stopping.exchange(true)) shutdown(r);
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

const char* server::foreign(const running& r, MHD_Connection* c) const {
  const std::string port = ":" + std::to_string(r.port);
  const std::string host = value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST).value_or("");
  const std::optional<std::string> origin = value(c, MHD_HEADER_KIND, "Origin");
  auto ours = [&port](const std::string& h) {
    return h == "localhost" + port || h == "127.0.0.1" + port || h == "[::1]" + port;
  };
  if (!ours(host)) return "foreign host";
  if (origin && (origin->rfind("http://", 0) != 0 || !ours(origin->substr(7)))) {
    return "foreign origin";
  }
  return nullptr;
}

// The daemon's callbacks, all on the listener's thread; their closure pointer is its `running`.
struct daemonHooks {
  static MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                              const char* version, const char* upload, size_t* upload_size,
                              void** request);
  static void onConnection(void* cls, MHD_Connection* c, void** socket_context,
                           MHD_ConnectionNotificationCode code);
  static void onCompleted(void* cls, MHD_Connection* c, void** request,
                          MHD_RequestTerminationCode code);
};

MHD_Result daemonHooks::onRequest(void* cls, MHD_Connection* c, const char* url,
                                  const char* method, const char*, const char*, size_t*,
                                  void** request) {
  auto* r = static_cast<server::running*>(cls);
  if (*request == nullptr) {
    // The head is complete: the request counts as in progress until its reply is done.
    *request = &kInProgress;
    {
      std::lock_guard lock(r->mu);
      ++r->inProgress;
    }
    r->headArrived(c);
  }
  // A request resumed with the result of the exchange it waited for; at a shutdown that could not
  // wait for the exchange, it is closed unanswered.
  if (server::running::exchange* e = r->awaited(c)) {
    std::lock_guard lock(r->mu);
    return e->done ? resultPage(c, e->result) : MHD_NO;
  }
  // Every other request is answered on its first call, before any body is read: a reply queued now
  // makes the daemon drop the body and close the connection.
  const std::string path = url ? url : "";
  if (path == kHealthPath) return reply(c, 200, "OK", "text/plain; charset=utf-8");
  if (path != kCallbackPath) return plainText(c, 404, "404 page not found");
  return static_cast<MHD_Result>(r->owner->handleCallback(*r, c, method ? method : ""));
}

int server::handleCallback(running& r, MHD_Connection* c, const std::string& method) {
  const std::optional<std::string> sent = value(c, MHD_GET_ARGUMENT_KIND, "state");
  const std::string code = value(c, MHD_GET_ARGUMENT_KIND, "oobCode").value_or("");
  const char* why = foreign(r, c);
  // The link opened again (a reload) gets the answer of its exchange, even once a newer sign-in
  // or the end of that exchange has made its state stale.
  running::exchange* joined = nullptr;
  if (!why && method == MHD_HTTP_METHOD_GET && sent && !code.empty()) {
    joined = r.exchangeFor(*sent, code);
  }
  if (!why && !joined) {
    std::string state;
    {
      std::shared_lock state_lock(mu_);
      // A listener already retired answers no new link at all.
      if (running_.get() == &r) state = state_;
    }
    if (state.empty() || !sent || !sameSecret(*sent, state)) {
      why = sent ? "wrong state" : "missing state";
    }
  }
  if (why) {
    r.refusals.Add(why, clock_.Now());
    return plainText(c, 400, "Invalid request");
  }
  // Only GET consumes a code, so a prefetch (HEAD) or a form cannot spend the link.
  if (method != MHD_HTTP_METHOD_GET) return plainText(c, 405, "Method not allowed");
  if (code.empty()) {
    logger_.Error("Missing oobCode in callback");
    return plainText(c, 400, "Missing oobCode parameter");
  }
  if (!joined) joined = &r.beginExchange(*sent, code);
  {
    std::lock_guard lock(r.mu);
    if (joined->done) return resultPage(c, joined->result);
  }
  // Waits, suspended, for the exchange; the loop resumes it with the result.
  MHD_suspend_connection(c);
  r.connections[c].awaits = joined;
  joined->waiting.push_back(c);
  return MHD_YES;
}

server::running::exchange& server::running::beginExchange(const std::string& state,
                                                          const std::string& code) {
  exchange& e = exchanges.emplace_back();
  e.state = state;
  e.code = code;
  e.worker = std::jthread([this, &e] {
    const Callback& callback = owner->callback_;
    base::Error err = callback ? callback(ctx, e.code) : base::Error::New("no callback set");
    if (err) {
      owner->logger_.Error("Authentication callback failed", {{"error", err}});
    } else {
      owner->logger_.Info("Authentication callback successful");
    }
    {
      std::lock_guard lock(mu);
      e.done = true;
      e.result = std::move(err);
    }
    wake->Notify();
  });
  return e;
}

void daemonHooks::onConnection(void* cls, MHD_Connection* c, void**,
                               MHD_ConnectionNotificationCode code) {
  auto* r = static_cast<server::running*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    r->accepted(c, info ? info->connect_fd : -1, r->owner->clock_.Now());
  } else {
    r->closed(c);
  }
}

void daemonHooks::onCompleted(void* cls, MHD_Connection*, void** request,
                              MHD_RequestTerminationCode) {
  if (*request != &kInProgress) return;
  *request = nullptr;
  auto* r = static_cast<server::running*>(cls);
  {
    std::lock_guard lock(r->mu);
    --r->inProgress;
  }
  r->cv.notify_all();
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

  auto r = std::make_shared<running>(this);
  std::tie(r->ctx, r->cancel) = base::Context::WithCancel(base::Context::Background());
  std::tie(r->endCtx, r->end) = base::Context::WithCancel(base::Context::Background());
  base::Result<loopbackListeners> listeners = listenLoopback(options_.ProposePort);
  if (!listeners) return listeners.error().Wrap("failed to create listener");
  r->listeners = std::move(*listeners);
  r->port = r->listeners.port;
  // No thread of the daemon's own, and no listening socket: the listener's thread runs it
  // (serve), hands it the connections it accepts, and is the one that stops it.
  if (r->wake->Ok()) {
    r->daemon = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
        &daemonHooks::onRequest, r.get(),
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(kMaxConnections),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kMaxRequestBytes,
        MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(std::max<int64_t>(1, options_.IdleTimeout.count())),
        MHD_OPTION_NOTIFY_CONNECTION, &daemonHooks::onConnection, r.get(),
        MHD_OPTION_NOTIFY_COMPLETED, &daemonHooks::onCompleted, r.get(),
        MHD_OPTION_END);
  }
  if (!r->daemon) {
    return base::Error::New("listen tcp 127.0.0.1:0: cannot start the HTTP daemon")
        .Wrap("failed to create listener");
  }
  running* rp = r.get();
  r->deadline = clock_.Now() + options_.PendingLimit;
  r->expiry = std::jthread([this, rp] { expireAfterLimit(rp); });
  r->loop = std::jthread([this, rp] { serve(rp); });
  running_ = std::move(r);
  state_ = std::move(state);
  logger_.Info("Auth server started");
  return callbackUrl();
}

void server::serve(running* r) {
  const MHD_DaemonInfo* epoll = MHD_get_daemon_info(r->daemon, MHD_DAEMON_INFO_EPOLL_FD);
  pollfd waits[4] = {{epoll ? epoll->epoll_fd : -1, POLLIN, 0},
                     {r->wake->Fd(), POLLIN, 0},
                     {r->listeners.v4.Get(), POLLIN, 0},
                     {r->listeners.v6.Get(), POLLIN, 0}};
  for (;;) {
    bool draining = false;
    {
      std::lock_guard lock(r->mu);
      if (r->quit) break;
      draining = r->draining;
    }
    if (draining && !r->quiesced) r->quiesce();
    const bool resumed = r->resumeFinished(/*all=*/false);
    const base::TimePoint now = clock_.Now();
    const std::optional<base::TimePoint> headDue = r->cutLateHeads(now, options_.HeadTimeout);
    r->refusals.WriteIfDue(now);
    // The clock's timer wakes the loop for what falls due on it: a test clock moves it at will.
    const std::optional<base::TimePoint> due = earliest(headDue, r->refusals.Due());
    if (due != r->timerDue) {
      r->timer.Stop();
      r->timerDue = due;
      if (due) r->timer = clock_.AfterFunc(*due - now, [w = r->wake] { w->Notify(); });
    }
    MHD_UNSIGNED_LONG_LONG next = 0;
    const int timeout = resumed ? 0
                        : MHD_get_timeout(r->daemon, &next) == MHD_YES
                            ? static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(next, INT_MAX))
                            : -1;
    // While the daemon has room, a waiting connection brings a turn that takes it in.
    const bool room = !r->quiesced && r->connections.size() < kMaxConnections;
    if (::poll(waits, room ? 4 : 2, timeout) < 0 && errno != EINTR) {
      logger_.Error("Auth server error", {{"error", base::Error::FromErrno(errno, "poll")}});
      break;
    }
    if (waits[1].revents != 0) r->wake->Drain();
    if (room) r->acceptWaiting();
    if (MHD_run(r->daemon) != MHD_YES) {
      logger_.Error("Auth server error", {{"error", base::Error::New("the HTTP daemon failed")}});
      break;
    }
  }
  r->timer.Stop();
  r->refusals.Flush(clock_.Now());
  // The daemon cannot stop while a request is suspended: those still waiting for an exchange the
  // shutdown gave up on are let go, and closed unanswered by the stop.
  r->resumeFinished(/*all=*/true);
  // Only this thread ever runs the daemon, and it runs it no more: nothing reads or answers a
  // request while the daemon stops (its own error replies break once it is stopping).
  MHD_stop_daemon(r->daemon);
  r->daemon = nullptr;
}

void server::expireAfterLimit(running* r) {
  for (;;) {
    base::Duration wait;
    {
      std::lock_guard lock(r->mu);
      wait = r->deadline - clock_.Now();
    }
    if (wait <= base::Duration::zero()) break;
    if (!base::SleepFor(r->endCtx, clock_, wait)) return;  // stopped first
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
  if (r && r->stopping.exchange(true)) r.reset();  // already being shut down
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
    r->end();
    // The listener's thread stops accepting and closes the connections without a request in
    // progress (idle, or still sending their head) at once; a request in progress gets the grace
    // to finish its reply.
    std::unique_lock lock(r->mu);
    r->draining = true;
    r->wake->Notify();
    const bool graceful = r->cv.wait_for(lock, options_.ShutdownGrace, [&] {
      return r->inProgress == 0;
    });
    r->quit = true;
    lock.unlock();
    r->wake->Notify();
    if (!graceful) {
      logger_.Error("Failed to shutdown auth server gracefully",
                    {{"error", base::Context::DeadlineExceeded()}});
      r->cancel();
    }
    if (r->expiry.joinable()) r->expiry.join();
    // The daemon is stopped on that thread, closing every connection it holds.
    if (r->loop.joinable()) r->loop.join();
    // Ends once every exchange has returned: past the grace, their context is cancelled.
    r->exchanges.clear();
  }
  logger_.Info("Auth server stopped");
}

}  // namespace ovel::auth
