// Generic-password items of the user's keychain (Security framework).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace ovel::platform {

// Result codes (OSStatus) of the keychain calls.
inline constexpr int32_t kSecSuccess = 0;
inline constexpr int32_t kSecItemNotFound = -25300;
inline constexpr int32_t kSecDuplicateItem = -25299;
inline constexpr int32_t kSecAuthFailed = -25293;
inline constexpr int32_t kSecInteractionNotAllowed = -25308;

enum class KeychainAccessibility {
  kWhenUnlocked,
  kAfterFirstUnlock,
  kAfterFirstUnlockThisDeviceOnly,
};

struct GenericPassword {
  std::string Service;
  std::string Account;
  std::string Data;
  KeychainAccessibility Accessible = KeychainAccessibility::kWhenUnlocked;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Adds an item; kSecDuplicateItem when one with the same service and account exists.
  virtual int32_t AddGenericPassword(const GenericPassword& item) = 0;
  // Replaces the data and accessibility of the item with item's service and account in place;
  // kSecItemNotFound when there is none. A failure leaves the item as it was.
  virtual int32_t UpdateGenericPassword(const GenericPassword& item) = 0;
  // The data of the item; kSecItemNotFound when there is none.
  virtual int32_t CopyGenericPassword(const std::string& service, const std::string& account,
                                      std::string* data) = 0;
  // Deletes the item; kSecItemNotFound when there is none.
  virtual int32_t DeleteGenericPassword(const std::string& service,
                                        const std::string& account) = 0;
};

}  // namespace ovel::platform
