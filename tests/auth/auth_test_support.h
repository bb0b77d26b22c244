// Small fixtures for the sign-in tests: a log sink, a recording callback and a loopback client.
#pragma once

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "support/log_lines.h"

namespace ovel::auth::testing {

using ::ovel::testing::LogLines;

// The port of "http://localhost:<port>/callback".
inline int PortOf(const std::string& address) {
  const std::string prefix = "http://localhost:";
  if (address.rfind(prefix, 0) != 0) return -1;
  return std::stoi(address.substr(prefix.size()));
}

// The state value of a callback address ("...?state=<state>").
inline std::string StateOf(const std::string& address) {
  const size_t at = address.find("?state=");
  return at == std::string::npos ? "" : address.substr(at + 7);
}

// The callback path with the address's state followed by more query text.
inline std::string CallbackPath(const std::string& address, const std::string& query) {
  return "/callback?state=" + StateOf(address) + (query.empty() ? "" : "&" + query);
}

// A client for the callback server on 127.0.0.1, with generous bounds.
inline std::unique_ptr<httplib::Client> LoopbackClient(int port) {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
  c->set_connection_timeout(std::chrono::seconds(5));
  c->set_read_timeout(std::chrono::seconds(15));
  return c;
}

// True when nothing accepts connections on the port any more.
inline bool Refused(int port) {
  auto c = LoopbackClient(port);
  return !c->Get("/health");
}

// A plain TCP connection to 127.0.0.1:port that the test drives byte by byte; -1 on failure.
// Without wait the connect is only begun: a peer queued behind a full listen backlog does not hold
// the test up.
inline int ConnectRaw(int port, bool wait = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 &&
      (wait || errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket bound to the loopback address of family (AF_INET or AF_INET6) at port (0: any) and
// listening, as another local process would hold it; -1 with errno when the bind is refused.
inline int ListenLoopback(int family, int port) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(family == AF_INET6 ? "::1" : "127.0.0.1", std::to_string(port).c_str(), &hints,
                    &found) != 0) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 4) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The port a bound socket holds.
inline int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t size = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return -1;
  return addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// Whether this host has an IPv6 loopback address to listen on.
inline bool HasIpv6Loopback() {
  const int fd = ListenLoopback(AF_INET6, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Lets this process hold at least n descriptors; false when the system allows fewer.
inline bool AllowDescriptors(rlim_t n) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= n) return true;
  if (limit.rlim_max < n) return false;
  limit.rlim_cur = n;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// What the paced "Rejected callback request" lines of a log say together.
struct RefusalLines {
  int lines = 0;
  uint64_t count = 0;          // the refusals the lines stand for
  std::set<std::string> reasons;
};
inline RefusalLines Refusals(const LogLines& log) {
  RefusalLines out;
  for (const std::string& line : log.Lines()) {
    if (line.find("\"Rejected callback request\"") == std::string::npos) continue;
    ++out.lines;
    const size_t count = line.find("\"count\":");
    if (count != std::string::npos) out.count += std::stoull(line.substr(count + 8));
    const size_t list = line.find("\"reasons\":[");
    if (list == std::string::npos) continue;
    const std::string items = line.substr(list + 11, line.find(']', list) - list - 11);
    for (size_t at = items.find('"'); at != std::string::npos; at = items.find('"', at)) {
      const size_t end = items.find('"', at + 1);
      out.reasons.insert(items.substr(at + 1, end - at - 1));
      at = end + 1;
    }
  }
  return out;
}

// Records the codes it is called with; answers `result`.
class recordingCallback {
 public:
  base::Error operator()(const base::Context&, std::string_view code) {
    std::lock_guard lock(mu_);
    codes_.emplace_back(code);
    return result_;
  }
  void Fail(base::Error e) {
    std::lock_guard lock(mu_);
    result_ = std::move(e);
  }
  std::vector<std::string> Codes() const {
    std::lock_guard lock(mu_);
    return codes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> codes_;
  base::Error result_;
};

}  // namespace ovel::auth::testing
