/*
 * Implements the keychain store in two layers. The native functions take C strings and raw
 * buffers, call the platform keychain, and map its status codes to small integers.
 * darwinSecureStorage makes NUL-terminated copies of its string views, calls those functions, and
 * turns their codes into errors with fixed texts. keychain_load returns a malloc'd buffer that the
 * caller must release with keychain_free_data, and Load does so on its success and failure paths
 * alike.
 */
#include "auth/keychain_storage.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace ovel::auth {

int32_t keychain_save(platform::Keychain* keychain, const char* service, const char* account,
                      const uint8_t* data, int32_t length) {
  if (!keychain || !service || !account || !data || length <= 0) return -1;
  platform::GenericPassword item{
      service, account,
      std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)),
      platform::KeychainAccessibility::kAfterFirstUnlockThisDeviceOnly};
  // In place, so that a failed save keeps the stored sign-in; a delete-then-add would lose it
  // whenever the add fails.
  int32_t status = keychain->UpdateGenericPassword(item);
  // An add is tried only when the item is missing; any other update failure falls through to -1
  // and leaves the stored item as it was.
  if (status == platform::kSecItemNotFound) {
    status = keychain->AddGenericPassword(item);
    // Added by someone else in between: replace that one in place as well.
    if (status == platform::kSecDuplicateItem) status = keychain->UpdateGenericPassword(item);
  }
  return status == platform::kSecSuccess ? 0 : -1;
}

int32_t keychain_load(platform::Keychain* keychain, const char* service, const char* account,
                      uint8_t** out) {
  if (!keychain || !service || !account || !out) return -1;
  std::string bytes;
  if (keychain->CopyGenericPassword(service, account, &bytes) != platform::kSecSuccess) return -1;
  // The count must fit the int32_t result, where negative values mean failure.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return -1;
  // One byte at least, so an empty item still yields a buffer rather than a failed allocation.
  auto* buffer = static_cast<uint8_t*>(std::malloc(bytes.size() ? bytes.size() : 1));
  *out = buffer;
  // *out already holds the null buffer here, so a caller that frees it calls free(nullptr), which
  // does nothing.
  if (!buffer) return -1;
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  // A 3-byte item returns 3. An empty item returns 0 with a one-byte buffer that must still be
  // freed.
  return static_cast<int32_t>(bytes.size());
}

int32_t keychain_delete(platform::Keychain* keychain, const char* service, const char* account) {
  if (!keychain || !service || !account) return -1;
  return keychain->DeleteGenericPassword(service, account) == platform::kSecSuccess ? 0 : -1;
}

int32_t keychain_exists(platform::Keychain* keychain, const char* service, const char* account) {
  if (!keychain || !service || !account) return -1;
  // A null output pointer asks only whether the item is there, without copying its bytes.
  int32_t status = keychain->CopyGenericPassword(service, account, nullptr);
  if (status == platform::kSecSuccess) return 1;
  if (status == platform::kSecItemNotFound) return 0;
  return -1;
}

void keychain_free_data(uint8_t* data) { std::free(data); }

namespace {
// A NUL-terminated copy for the one native call.
std::string cString(std::string_view s) { return std::string(s); }
}  // namespace

base::Error darwinSecureStorage::Save(std::string_view service, std::string_view account,
                                      std::string_view data) {
  if (data.empty()) return base::Error::New("data cannot be empty");
  // A size too large for the native int32_t length is refused before any call, with the same text
  // as a failed save.
  if (data.size() > static_cast<size_t>(INT32_MAX)) {
    return base::Error::New("failed to save to keychain");
  }
  std::string s = cString(service), a = cString(account);
  int32_t rc = keychain_save(keychain_, s.c_str(), a.c_str(),
                             reinterpret_cast<const uint8_t*>(data.data()),
                             static_cast<int32_t>(data.size()));
  return rc == 0 ? base::Error() : base::Error::New("failed to save to keychain");
}

base::Result<std::string> darwinSecureStorage::Load(std::string_view service,
                                                    std::string_view account) {
  std::string s = cString(service), a = cString(account);
  uint8_t* buffer = nullptr;
  int32_t n = keychain_load(keychain_, s.c_str(), a.c_str(), &buffer);
  // A failure before the allocation leaves buffer at its initial nullptr, so this free is then a
  // no-op.
  if (n < 0) {
    keychain_free_data(buffer);
    return base::Error::New("failed to load from keychain");
  }
  // n is at least 0 here; for 0 the one-byte buffer yields an empty string.
  std::string bytes(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
  keychain_free_data(buffer);
  return bytes;
}

base::Error darwinSecureStorage::Delete(std::string_view service, std::string_view account) {
  std::string s = cString(service), a = cString(account);
  return keychain_delete(keychain_, s.c_str(), a.c_str()) == 0
             ? base::Error()
             : base::Error::New("failed to delete from keychain");
}

base::Result<bool> darwinSecureStorage::Exists(std::string_view service,
                                               std::string_view account) {
  std::string s = cString(service), a = cString(account);
  int32_t rc = keychain_exists(keychain_, s.c_str(), a.c_str());
  // 1 and 0 are the only answers that count as a reply; -1 becomes an error.
  if (rc == 1) return true;
  if (rc == 0) return false;
  return base::Error::New("error checking keychain existence");
}

std::shared_ptr<SecureStorage> NewSecureStorage(platform::Keychain* keychain) {
  return std::make_shared<darwinSecureStorage>(keychain);
}

}  // namespace ovel::auth
