// The services an e-mail-link sign-in talks to, for end-to-end tests of the agent binary. The
// sign-in and token services are a loopback HTTPS stand-in with a certificate for the product's own
// hosts, trusted through the scene and reached through https_proxy (a CONNECT tunnel), so the
// product's addresses stay as built.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "agent_harness.h"
#include "sync/loopback_https_server.h"

namespace ovel::e2e {

// The host of an https address ("https://host[:port]/path").
inline std::string hostOf(const std::string& url) {
  std::string rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find('/'));
  return rest.substr(0, rest.find(':'));
}

inline int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An HTTP CONNECT proxy on 127.0.0.1 that tunnels every request to one loopback port, whatever
// host it names. Each tunnel ends when either side closes, or with the proxy.
class connectProxy {
 public:
  explicit connectProxy(int target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &n) != 0) {
      throw std::runtime_error("cannot start the proxy");
    }
    port_ = ntohs(addr.sin_port);
    accept_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
  }
  ~connectProxy() {
    accept_.request_stop();
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& t : tunnels_) t.request_stop();
    tunnels_.clear();  // joins
    ::close(listener_);
  }
  int Port() const { return port_; }
  std::vector<std::string> Hosts() const {
    std::lock_guard lock(mu_);
    return hosts_;
  }

 private:
  void acceptLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mu_);
      tunnels_.emplace_back([this, client](std::stop_token s) { tunnel(client, s); });
    }
  }
  void tunnel(int client, std::stop_token stop) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      pollfd p{client, POLLIN, 0};
      if (stop.stop_requested() || ::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const int server = head.rfind("CONNECT ", 0) == 0 ? connectLoopback(target_) : -1;
    if (server < 0) {
      ::close(client);
      return;
    }
    {
      std::lock_guard lock(mu_);
      hosts_.push_back(head.substr(8, head.find(' ', 8) - 8));
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stop.stop_requested()) {
      if (::poll(p, 2, 100) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        done = n <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n;
      }
      if (done) break;
    }
    ::close(server);
    ::close(client);
  }

  const int target_;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> hosts_;       // guarded by mu_: the hosts the agent asked for
  std::vector<std::jthread> tunnels_;    // guarded by mu_
  std::jthread accept_;
};

// The sign-in endpoint, Identity Toolkit and the Secure Token API in one loopback HTTPS server.
// Records the callback address of each sign-in mail; can hold code exchanges until released.
class signInService {
 public:
  signInService(const ovel::sync::testing::ServerCertificate& cert, std::string id_token)
      : id_token_(std::move(id_token)) {
    http_ = std::make_unique<httplib::SSLServer>(cert.Cert.c_str(), cert.Key.c_str());
    http_->new_task_queue = [] { return new httplib::ThreadPool(4); };
    http_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      answer(req, res);
    });
    port_ = http_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the sign-in service");
    serve_ = std::jthread([this] {
      http_->listen_after_bind();
      served_ = true;
    });
  }
  ~signInService() {
    Release();
    while (!served_) {
      http_->stop();
      std::this_thread::sleep_for(2ms);
    }
  }
  int Port() const { return port_; }
  void HoldExchanges() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Holds only the exchanges of this one-time code; the others are answered at once.
  void HoldExchangesOf(std::string code) {
    std::lock_guard lock(mu_);
    hold_ = true;
    holdOnly_ = std::move(code);
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // The callback address the latest sign-in mail carried, once one came (up to 15 s).
  std::string WaitForLink() { return WaitForLinkOtherThan(""); }
  // The callback address of a sign-in mail other than `earlier`, once one came (up to 15 s).
  std::string WaitForLinkOtherThan(const std::string& earlier) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 15s, [&] { return !link_.empty() && link_ != earlier; });
    return link_ != earlier ? link_ : "";
  }
  // How many code exchanges came, held or not.
  int Exchanges() const {
    std::lock_guard lock(mu_);
    return exchanges_;
  }
  bool WaitForHeldExchange() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 15s, [this] { return held_ > 0; });
  }
  std::vector<std::string> Paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }
  std::string ExchangedCode() const {
    std::lock_guard lock(mu_);
    return code_;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    paths_.push_back(req.path);
    const json body = json::parse(req.body, nullptr, false);
    if (req.path == "/email") {
      link_ = body.is_object() ? body.value("continue_url", "") : "";
      cv_.notify_all();
      res.set_content("{}", "application/json");
    } else if (req.path == "/v1/accounts:signInWithEmailLink") {
      const std::string code = body.is_object() ? body.value("oobCode", "") : "";
      ++exchanges_;
      code_ = code;
      if (hold_ && (holdOnly_.empty() || holdOnly_ == code)) {
        ++held_;
        cv_.notify_all();
        // A token service that does not answer, for at most 30 s.
        cv_.wait_for(lock, 30s, [this] { return !hold_; });
      }
      json reply = {{"idToken", id_token_}, {"refreshToken", kRefreshToken},
                    {"expiresIn", "3600"}, {"email", "user@example.com"}};
      res.set_content(reply.dump(), "application/json");
    } else {
      res.status = 404;
    }
  }

 public:
  static constexpr const char* kRefreshToken = "refresh-5ecret-9d1f";

 private:
  const std::string id_token_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;                 // guarded by mu_
  std::string holdOnly_;              // guarded by mu_: empty, or the one code held
  int held_ = 0;                      // guarded by mu_
  int exchanges_ = 0;                 // guarded by mu_
  std::string link_, code_;           // guarded by mu_
  std::vector<std::string> paths_;    // guarded by mu_
  std::unique_ptr<httplib::SSLServer> http_;
  int port_ = 0;
  std::atomic<bool> served_{false};
  std::jthread serve_;
};

// The browser: follows the link with the one-time code added.
inline std::future<int> follow(const std::string& link, const std::string& code) {
  return std::async(std::launch::async, [link, code] {
    const std::string prefix = "http://localhost:";
    const int port = std::stoi(link.substr(prefix.size()));
    httplib::Client browser("127.0.0.1", port);
    browser.set_connection_timeout(5s);
    browser.set_read_timeout(30s);
    const std::string path = link.substr(link.find("/callback")) + "&oobCode=" + code;
    auto res = browser.Get(path, {{"Host", "localhost:" + std::to_string(port)}});
    return res ? res->status : -1;
  });
}

// The names the stand-in's certificate must carry: the product's sign-in host and the two token
// services.
inline std::string signInHosts() {
  return "DNS:" + hostOf(OVEL_SIGNIN_URL) +
         ",DNS:identitytoolkit.googleapis.com,DNS:securetoken.googleapis.com";
}

// A scene for a signed-out agent that clicks Login 1.5 s in and answers the dialogs with the
// address, then the e-mail-sent notice; the stand-in's certificate is trusted. more_timeline adds
// timeline actions (each starting with a comma).
inline std::string signInScene(const std::string& cert, const std::string& more_timeline = "") {
  return R"({
      "windows": [],
      "dialogs": [{"button": "Continue", "text": "user@example.com"}, {"button": "OK"}],
      "trusted_ca_file": ")" + cert + R"(",
      "timeline": [{"at_ms": 1500, "do": "menu", "item": "Login"})" + more_timeline + R"(]
    })";
}

}  // namespace ovel::e2e
