// Small fixtures for the sign-in tests: a log sink, a recording callback and a loopback client.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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
