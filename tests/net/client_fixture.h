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

namespace ovel::net::testing {

class ClientFixture : public ::testing::Test {
 protected:
  ClientOptions Options() const {
    ClientOptions o;
    o.CaFile = server_.CaFile();
    o.Resolve = server_.Resolve();
    o.UseEnvironmentProxy = false;
    o.Timeout = std::chrono::seconds(20);
    return o;
  }
  std::string Url(const std::string& path) const {
    return "https://proxy." + server_.Domain() + path;
  }

  ovel::testing::TempDir dir_;
  sync::testing::LoopbackHttpsServer server_{dir_.Path()};
  base::Context ctx_ = base::Context::Background();
};

}  // namespace ovel::net::testing
