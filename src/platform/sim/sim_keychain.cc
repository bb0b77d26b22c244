/*
 * An in-memory store of generic passwords, guarded by one lock. Items match only on an exact
 * service and account pair. Add refuses a pair that is already present. Update and Copy act on the
 * first match, and Delete removes every match. Items keeps insertion order.
 */
#include "platform/sim/sim_keychain.h"

namespace ovel::platform::sim {

// Runs before any other thread can see the object, so it takes no lock. It does not check for
// duplicate pairs, and each item's Accessible keeps its default.
SimKeychain::SimKeychain(const std::vector<SceneKeychainItem>& items) {
  for (const auto& k : items) keychain_.push_back(GenericPassword{k.Service, k.Account, k.Data});
}

int32_t SimKeychain::AddGenericPassword(const GenericPassword& item) {
  std::lock_guard lock(mu_);
  for (const auto& k : keychain_)
    if (k.Service == item.Service && k.Account == item.Account) return kSecDuplicateItem;
  keychain_.push_back(item);
  return kSecSuccess;
}

int32_t SimKeychain::UpdateGenericPassword(const GenericPassword& item) {
  std::lock_guard lock(mu_);
  for (auto& k : keychain_) {
    if (k.Service == item.Service && k.Account == item.Account) {
      // Service and Account are the key, so only the payload and Accessible change.
      k.Data = item.Data;
      k.Accessible = item.Accessible;
      return kSecSuccess;
    }
  }
  return kSecItemNotFound;
}

int32_t SimKeychain::CopyGenericPassword(const std::string& service, const std::string& account,
                                         std::string* data) {
  std::lock_guard lock(mu_);
  for (const auto& k : keychain_) {
    if (k.Service == service && k.Account == account) {
      // A null data pointer lets a caller test whether an item exists without copying its payload.
      if (data) *data = k.Data;
      return kSecSuccess;
    }
  }
  return kSecItemNotFound;
}

int32_t SimKeychain::DeleteGenericPassword(const std::string& service,
                                           const std::string& account) {
  std::lock_guard lock(mu_);
  // erase_if returns how many items were removed, so a pair held twice goes in one call.
  auto n = std::erase_if(keychain_, [&](const GenericPassword& k) {
    return k.Service == service && k.Account == account;
  });
  return n ? kSecSuccess : kSecItemNotFound;
}

std::vector<SceneKeychainItem> SimKeychain::Items() const {
  std::lock_guard lock(mu_);
  std::vector<SceneKeychainItem> out;
  // Accessible is not carried over, because SceneKeychainItem holds only service, account and
  // data.
  for (const auto& k : keychain_) out.push_back(SceneKeychainItem{k.Service, k.Account, k.Data});
  return out;
}

}  // namespace ovel::platform::sim
