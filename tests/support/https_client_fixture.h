// A client's tests against the loopback HTTPS stand-in: options that trust its certificate and
// reach its names, and the address of a path on it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/context.h"
#include "net/http_client.h"
#include "support/temp_dir.h"
#include "sync/loopback_https_server.h"

namespace ovel::testing {

// Options that reach server (and only it: no proxy) and trust its certificate.
inline net::ClientOptions LoopbackClientOptions(const sync::testing::LoopbackHttpsServer& server,
                                                base::Duration timeout = std::chrono::seconds(20)) {
  net::ClientOptions o;
  o.CaFile = server.CaFile();
  o.Resolve = server.Resolve();
  o.UseEnvironmentProxy = false;
  o.Timeout = timeout;
  return o;
}

class HttpsClientFixture : public ::testing::Test {
 protected:
  net::ClientOptions Options(base::Duration timeout = std::chrono::seconds(20)) const {
    return LoopbackClientOptions(server_, timeout);
  }
  std::string Url(const std::string& path) const {
    return "https://proxy." + server_.Domain() + path;
  }

  TempDir dir_;
  sync::testing::LoopbackHttpsServer server_{dir_.Path()};
  base::Context ctx_ = base::Context::Background();
};

}  // namespace ovel::testing
