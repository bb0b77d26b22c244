// Fakes for the authenticator tests: an in-memory keychain store, a callback server stand-in and
// identity tokens with chosen claims.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "auth/authenticator.h"

namespace ovel::auth::testing {

class memoryStorage final : public SecureStorage {
 public:
  base::Error Delete(std::string_view s, std::string_view a) override {
    std::lock_guard lock(mu_);
    return items_.erase(key(s, a)) ? base::Error() : base::Error::New("failed to delete from keychain");
  }
  base::Result<bool> Exists(std::string_view s, std::string_view a) override {
    std::lock_guard lock(mu_);
    return items_.count(key(s, a)) > 0;
  }
  base::Result<std::string> Load(std::string_view s, std::string_view a) override {
    std::lock_guard lock(mu_);
    auto it = items_.find(key(s, a));
    if (it == items_.end()) return base::Error::New("failed to load from keychain");
    return it->second;
  }
  base::Error Save(std::string_view s, std::string_view a, std::string_view data) override {
    std::lock_guard lock(mu_);
    // A refused save keeps the old item, as in the real store.
    if (fail_saves_) return base::Error::New("failed to save to keychain");
    items_[key(s, a)] = std::string(data);
    return {};
  }
  void FailSaves(bool fail) {
    std::lock_guard lock(mu_);
    fail_saves_ = fail;
  }
  // The stored record, or empty.
  std::string Item() const {
    std::lock_guard lock(mu_);
    auto it = items_.find(key("run.ovel.agent", "oauth_token"));
    return it == items_.end() ? "" : it->second;
  }

 private:
  static std::string key(std::string_view s, std::string_view a) {
    return std::string(s) + "\n" + std::string(a);
  }
  mutable std::mutex mu_;
  bool fail_saves_ = false;
  std::map<std::string, std::string> items_;
};

// The state in every address the fake server hands out; it must never reach the log.
inline constexpr const char* kFakeState = "5ec7e75ec7e75ec7e75ec7e75ec7e7aa";

class fakeServer final : public Server {
 public:
  base::Result<std::string> Start() override {
    std::lock_guard lock(mu_);
    ++starts_;
    listening_ = true;
    return std::string("http://localhost:4242/callback?state=") + kFakeState;
  }
  base::Error Stop() override {
    std::lock_guard lock(mu_);
    ++stops_;
    listening_ = false;
    return {};
  }
  void Close() override { Stop(); }
  int Starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  bool Listening() const {
    std::lock_guard lock(mu_);
    return listening_;
  }

 private:
  mutable std::mutex mu_;
  int starts_ = 0, stops_ = 0;
  bool listening_ = false;
};

inline std::string Base64Url(std::string_view in) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63]};
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63]};
  }
  return out;  // unpadded, as in a JWT
}

// An unsigned JWT with the given JSON payload.
inline std::string Jwt(const std::string& payload_json) {
  return Base64Url(R"({"alg":"RS256"})") + "." + Base64Url(payload_json) + ".c2ln";
}

}  // namespace ovel::auth::testing
