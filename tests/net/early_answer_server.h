// An HTTPS server on 127.0.0.1 that says yes too early: a request with a body is answered as soon
// as its head has arrived ("Connection: close", so a client may stop sending), none of the body is
// read, and a moment later the connection is reset.
// Requests without a body are answered 200 with "[]" on a kept connection, so a client's health
// check and rules fetch work as usual. Used by the client's tests and, as a stand-in of a faulty
// cloud service, by the end-to-end tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ovel::net::testing {

class EarlyAnswerServer {
 public:
  // Serves with the PEM certificate and key given, answering bodies with status.
  EarlyAnswerServer(const std::string& cert, const std::string& key, int status, int port = 0)
      : status_(status) {
    // A client that goes away mid-answer must end the write, not the test program.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot load the test certificate");
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &n) != 0) {
      throw std::runtime_error("cannot start the early-answer server");
    }
    port_ = ntohs(addr.sin_port);
    accept_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
  }
  ~EarlyAnswerServer() {
    accept_.request_stop();
    accept_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& t : connections_) t.request_stop();
    }
    connections_.clear();  // joins
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  EarlyAnswerServer(const EarlyAnswerServer&) = delete;
  EarlyAnswerServer& operator=(const EarlyAnswerServer&) = delete;

  int Port() const { return port_; }
  // Requests with a body answered early so far, and the paths of all requests.
  int Early() const { return early_; }
  std::vector<std::string> Paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  void acceptLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, fd](std::stop_token s) { serve(s, fd); });
    }
  }

  // Waits up to 50 ms for fd to be ready; false once stopped.
  static bool wait(std::stop_token& stop, int fd, short events) {
    while (!stop.stop_requested()) {
      pollfd p{fd, events, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void serve(std::stop_token stop, int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    bool ok = false;
    for (;;) {
      const int r = SSL_accept(ssl);
      if (r == 1) {
        ok = true;
        break;
      }
      const int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
      if (!wait(stop, fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) break;
    }
    std::string in;
    while (ok) {
      const size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        char buf[16384];
        const int r = SSL_read(ssl, buf, sizeof buf);
        if (r > 0) {
          in.append(buf, static_cast<size_t>(r));
          continue;
        }
        const int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
        if (!wait(stop, fd, POLLIN)) break;
        continue;
      }
      const std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      {
        std::lock_guard lock(mu_);
        paths_.push_back(head.substr(0, head.find("\r\n")));
      }
      if (contentLength(head) == 0) {
        ok = send(stop, ssl, fd,
                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]");
        continue;
      }
      ++early_;
      send(stop, ssl, fd,
           "HTTP/1.1 " + std::to_string(status_) + " Early\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      // Time for the client to read the answer, then a reset instead of the rest of the body.
      for (int i = 0; i < 4 && !stop.stop_requested(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      break;
    }
    SSL_free(ssl);
    ::close(fd);
  }

  static size_t contentLength(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  }

  static bool send(std::stop_token& stop, SSL* ssl, int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const int r = SSL_write(ssl, bytes.data() + off, static_cast<int>(bytes.size() - off));
      if (r > 0) {
        off += static_cast<size_t>(r);
        continue;
      }
      const int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
      if (!wait(stop, fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return false;
    }
    return true;
  }

  const int status_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> early_{0};
  mutable std::mutex mu_;
  std::vector<std::string> paths_;        // guarded by mu_
  std::list<std::jthread> connections_;   // guarded by mu_ while the accept loop runs
  std::jthread accept_;
};

}  // namespace ovel::net::testing
