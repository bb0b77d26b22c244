// The simulated keychain: generic-password items keyed by service and account, starting with the
// scene's items.
//
// Threads: any thread; its own lock guards the items.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/scene.h"

namespace ovel::platform::sim {

class SimKeychain final : public Keychain {
 public:
  explicit SimKeychain(const std::vector<SceneKeychainItem>& items);

  int32_t AddGenericPassword(const GenericPassword& item) override;
  int32_t UpdateGenericPassword(const GenericPassword& item) override;
  int32_t CopyGenericPassword(const std::string& service, const std::string& account,
                              std::string* data) override;
  int32_t DeleteGenericPassword(const std::string& service, const std::string& account) override;

  // The items held now, in insertion order.
  std::vector<SceneKeychainItem> Items() const;

 private:
  mutable std::mutex mu_;
  std::vector<GenericPassword> keychain_;  // guarded by mu_
};

}  // namespace ovel::platform::sim
