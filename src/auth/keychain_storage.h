// The keychain store: one small secret blob per (service, account) pair, kept as a generic-password
// item that is readable after the first unlock and never leaves this device.
//
// Two layers: the native functions below build the keychain requests and answer small result
// codes; SecureStorage turns those codes into errors with fixed texts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/keychain.h"

namespace ovel::auth {

// ----- Native layer. Every function answers -1 at once when a pointer argument is null; service
// and account are NUL-terminated UTF-8. Any thread.

// Replaces the item's data in place, or adds the item when there is none. 0 or -1 (-1 also when
// length <= 0). A failure never loses the item held before.
int32_t keychain_save(platform::Keychain* keychain, const char* service, const char* account,
                      const uint8_t* data, int32_t length);
// The byte count, with a new copy in *out (release it with keychain_free_data), or -1.
int32_t keychain_load(platform::Keychain* keychain, const char* service, const char* account,
                      uint8_t** out);
// 0 when an item was deleted, -1 otherwise (a missing item included).
int32_t keychain_delete(platform::Keychain* keychain, const char* service, const char* account);
// 1 found, 0 not found, -1 any other failure.
int32_t keychain_exists(platform::Keychain* keychain, const char* service, const char* account);
// Releases a buffer from keychain_load; null does nothing.
void keychain_free_data(uint8_t* data);

// ----- Store layer.

class SecureStorage {
 public:
  virtual ~SecureStorage() = default;
  // Removes the item; fails when there is none.
  virtual base::Error Delete(std::string_view service, std::string_view account) = 0;
  // Whether the item exists; an error only when the keychain could not answer.
  virtual base::Result<bool> Exists(std::string_view service, std::string_view account) = 0;
  // The item's bytes (possibly empty).
  virtual base::Result<std::string> Load(std::string_view service, std::string_view account) = 0;
  // Replaces the item with data, which must not be empty.
  virtual base::Error Save(std::string_view service, std::string_view account,
                           std::string_view data) = 0;
};

// The store over the platform keychain. No lock of its own: callers serialise (the authenticator
// holds its lock around every call). keychain is not owned and must outlive the store.
class darwinSecureStorage final : public SecureStorage {
 public:
  explicit darwinSecureStorage(platform::Keychain* keychain) : keychain_(keychain) {}

  base::Error Delete(std::string_view service, std::string_view account) override;
  base::Result<bool> Exists(std::string_view service, std::string_view account) override;
  base::Result<std::string> Load(std::string_view service, std::string_view account) override;
  base::Error Save(std::string_view service, std::string_view account,
                   std::string_view data) override;

 private:
  platform::Keychain* keychain_;
};

std::shared_ptr<SecureStorage> NewSecureStorage(platform::Keychain* keychain);

}  // namespace ovel::auth
