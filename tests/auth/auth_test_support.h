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
#include "base/log.h"

namespace ovel::auth::testing {

// Keeps every JSON line a logger writes.
class LogLines {
 public:
  base::Logger Logger() const {
    return base::Logger(std::vector<base::LogOutput>{{base::LogFormat::kJson, sink_}});
  }
  // Lines whose text holds needle.
  int Count(const std::string& needle) const {
    std::lock_guard lock(sink_->mu);
    int n = 0;
    for (const std::string& l : sink_->lines) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  struct sink final : base::LogWriter {
    base::Error Write(std::string_view line) override {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
      return {};
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<sink> sink_ = std::make_shared<sink>();
};

// The port of "http://localhost:<port>/callback".
inline int PortOf(const std::string& address) {
  const std::string prefix = "http://localhost:";
  if (address.rfind(prefix, 0) != 0) return -1;
  return std::stoi(address.substr(prefix.size()));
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
