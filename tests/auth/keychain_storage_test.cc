/*
 * Tests keychain-backed SecureStorage at three levels. The first is through the simulated
 * desktop's keychain. The second is darwinSecureStorage over a recording keychain whose status
 * codes and call count the test controls. The third is the C-style keychain_* functions, which
 * report failure as -1. Together they check replace-in-place saves, separation by service and
 * account, missing and empty items, the accessibility class, refused saves that keep the old item,
 * a racing add, and that an unanswerable keychain is an error rather than absence.
 */
#include "auth/keychain_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "platform/sim/sim_desktop.h"

namespace ovel::auth {
namespace {

// The same service and account under which the authenticator keeps its record.
constexpr const char* kService = "run.ovel.agent";
constexpr const char* kAccount = "oauth_token";

// Against the simulated desktop's keychain.
class KeychainStorageTest : public ::testing::Test {
 protected:
  // An empty scene, so the keychain starts with no items.
  platform::sim::SimDesktop sim_{platform::sim::Scene{}};
  // Built over the simulated platform's keychain, so sim_.KeychainItems shows exactly what the
  // store wrote.
  std::shared_ptr<SecureStorage> store_ = NewSecureStorage(sim_.GetPlatform().keychain);
};

TEST_F(KeychainStorageTest, SavingTwiceLeavesOneItemWithTheSecondBytes) {
  // Save's error converts to false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(store_->Save(kService, kAccount, "first"));
  ASSERT_FALSE(store_->Save(kService, kAccount, "second"));
  auto items = sim_.KeychainItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], (platform::sim::SceneKeychainItem{kService, kAccount, "second"}));
  base::Result<std::string> loaded = store_->Load(kService, kAccount);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, "second");
}

// Deleting (kService, "other") must leave the items that share only the service or only the
// account untouched.
TEST_F(KeychainStorageTest, ItemsAreKeptApartByServiceAndAccount) {
  ASSERT_FALSE(store_->Save(kService, kAccount, "a"));
  ASSERT_FALSE(store_->Save(kService, "other", "b"));
  ASSERT_FALSE(store_->Save("other.service", kAccount, "c"));
  ASSERT_FALSE(store_->Delete(kService, "other"));
  EXPECT_EQ(*store_->Load(kService, kAccount), "a");
  EXPECT_EQ(*store_->Load("other.service", kAccount), "c");
  EXPECT_FALSE(*store_->Exists(kService, "other"));
}

// A missing item is not an error for Exists, which answers false, but it is an error for both
// Delete and Load.
TEST_F(KeychainStorageTest, MissingItem) {
  base::Result<bool> exists = store_->Exists(kService, kAccount);
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);
  EXPECT_EQ(store_->Delete(kService, kAccount).Message(), "failed to delete from keychain");
  base::Result<std::string> loaded = store_->Load(kService, kAccount);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().Message(), "failed to load from keychain");
}

TEST_F(KeychainStorageTest, DeleteRemovesTheItem) {
  ASSERT_FALSE(store_->Save(kService, kAccount, "x"));
  EXPECT_TRUE(*store_->Exists(kService, kAccount));
  EXPECT_FALSE(store_->Delete(kService, kAccount));
  EXPECT_FALSE(*store_->Exists(kService, kAccount));
}

// An item holding zero bytes is present and loads as "", which is distinct from a missing item.
TEST(KeychainSceneTest, EmptyItemLoadsAsEmptyBytes) {
  platform::sim::Scene scene;
  scene.Keychain.push_back({kService, kAccount, ""});
  platform::sim::SimDesktop sim(scene);
  auto store = NewSecureStorage(sim.GetPlatform().keychain);
  base::Result<std::string> loaded = store->Load(kService, kAccount);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, "");
}

// A keychain that records what it was asked and can be made to fail.
class recordingKeychain final : public platform::Keychain {
 public:
  // Each method counts the call and returns the configured status when it is not success.
  // Otherwise it acts on the map keyed by service and account.
  int32_t AddGenericPassword(const platform::GenericPassword& item) override {
    ++calls;
    if (add_status != platform::kSecSuccess) return add_status;
    items[{item.Service, item.Account}] = item;
    return platform::kSecSuccess;
  }
  // Only an existing item is replaced. An absent one answers kSecItemNotFound.
  int32_t UpdateGenericPassword(const platform::GenericPassword& item) override {
    ++calls;
    if (update_status != platform::kSecSuccess) return update_status;
    auto it = items.find({item.Service, item.Account});
    if (it == items.end()) return platform::kSecItemNotFound;
    it->second = item;
    return platform::kSecSuccess;
  }
  int32_t CopyGenericPassword(const std::string& service, const std::string& account,
                              std::string* data) override {
    ++calls;
    if (copy_status != platform::kSecSuccess) return copy_status;
    auto it = items.find({service, account});
    if (it == items.end()) return platform::kSecItemNotFound;
    // A null data pointer only checks presence.
    if (data) *data = it->second.Data;
    return platform::kSecSuccess;
  }
  int32_t DeleteGenericPassword(const std::string& service, const std::string& account) override {
    ++calls;
    return items.erase({service, account}) ? platform::kSecSuccess : platform::kSecItemNotFound;
  }

  int calls = 0;
  int32_t add_status = platform::kSecSuccess;
  int32_t update_status = platform::kSecSuccess;
  int32_t copy_status = platform::kSecSuccess;
  std::map<std::pair<std::string, std::string>, platform::GenericPassword> items;
};

TEST(KeychainStorageItemTest, ItemIsReadableAfterFirstUnlockOnThisDeviceOnly) {
  recordingKeychain kc;
  darwinSecureStorage store(&kc);
  ASSERT_FALSE(store.Save(kService, kAccount, "{}"));
  ASSERT_EQ(kc.items.size(), 1u);
  // Items are written with the after-first-unlock, this-device-only accessibility class.
  EXPECT_EQ(kc.items.begin()->second.Accessible,
            platform::KeychainAccessibility::kAfterFirstUnlockThisDeviceOnly);
}

TEST(KeychainStorageItemTest, EmptyDataIsRefusedWithoutTouchingTheKeychain) {
  recordingKeychain kc;
  darwinSecureStorage store(&kc);
  // The empty check happens before any keychain call, so the call count stays zero.
  EXPECT_EQ(store.Save(kService, kAccount, "").Message(), "data cannot be empty");
  EXPECT_EQ(kc.calls, 0);
}

// A refused save keeps the stored sign-in: nothing is removed before the new bytes are in.
TEST(KeychainStorageItemTest, FailedReplaceKeepsTheStoredItem) {
  recordingKeychain kc;
  darwinSecureStorage store(&kc);
  ASSERT_FALSE(store.Save(kService, kAccount, "old"));
  kc.update_status = platform::kSecInteractionNotAllowed;
  // Both update and add are refused, so neither path can write "new".
  kc.add_status = platform::kSecInteractionNotAllowed;
  EXPECT_EQ(store.Save(kService, kAccount, "new").Message(), "failed to save to keychain");
  // Statuses are restored so that Load can read what was kept.
  kc.update_status = kc.add_status = platform::kSecSuccess;
  base::Result<std::string> kept = store.Load(kService, kAccount);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, "old");
}

TEST(KeychainStorageItemTest, FailedFirstAddLeavesNothingAndReportsIt) {
  recordingKeychain kc;
  darwinSecureStorage store(&kc);
  kc.add_status = platform::kSecInteractionNotAllowed;
  EXPECT_EQ(store.Save(kService, kAccount, "new").Message(), "failed to save to keychain");
  // A failed add on a first save reports the failure and leaves no item behind.
  EXPECT_TRUE(kc.items.empty());
}

// An item added by another writer between the update and the add is replaced, not kept.
TEST(KeychainStorageItemTest, ItemAddedMeanwhileIsReplacedInPlace) {
  // The first update finds nothing. The add then reports a duplicate and plants "theirs", so a
  // second update succeeds.
  class racingKeychain final : public platform::Keychain {
   public:
    int32_t AddGenericPassword(const platform::GenericPassword&) override {
      ++adds;
      stored = "theirs";
      return platform::kSecDuplicateItem;
    }
    int32_t UpdateGenericPassword(const platform::GenericPassword& item) override {
      if (stored.empty()) return platform::kSecItemNotFound;
      stored = item.Data;
      return platform::kSecSuccess;
    }
    int32_t CopyGenericPassword(const std::string&, const std::string&, std::string*) override {
      return platform::kSecItemNotFound;
    }
    int32_t DeleteGenericPassword(const std::string&, const std::string&) override {
      return platform::kSecItemNotFound;
    }
    int adds = 0;
    std::string stored;
  } kc;
  darwinSecureStorage store(&kc);
  EXPECT_FALSE(store.Save(kService, kAccount, "mine"));
  // Only one add: after the duplicate, the save goes back to an update instead of adding again.
  EXPECT_EQ(kc.adds, 1);
  EXPECT_EQ(kc.stored, "mine");
}

TEST(KeychainStorageItemTest, KeychainThatCannotAnswerIsAnErrorNotAbsence) {
  recordingKeychain kc;
  darwinSecureStorage store(&kc);
  kc.copy_status = platform::kSecInteractionNotAllowed;
  base::Result<bool> exists = store.Exists(kService, kAccount);
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error().Message(), "error checking keychain existence");
  EXPECT_EQ(store.Load(kService, kAccount).error().Message(), "failed to load from keychain");
}

// A null argument, a null keychain or a length of zero or less returns -1 before any keychain
// call, and out stays null. keychain_free_data accepts null.
TEST(KeychainNativeTest, NullArgumentsAnswerMinusOneWithoutACall) {
  recordingKeychain kc;
  const uint8_t data[] = {1};
  uint8_t* out = nullptr;
  EXPECT_EQ(keychain_save(&kc, nullptr, kAccount, data, 1), -1);
  EXPECT_EQ(keychain_save(&kc, kService, nullptr, data, 1), -1);
  EXPECT_EQ(keychain_save(&kc, kService, kAccount, nullptr, 1), -1);
  EXPECT_EQ(keychain_save(&kc, kService, kAccount, data, 0), -1);
  EXPECT_EQ(keychain_save(&kc, kService, kAccount, data, -5), -1);
  EXPECT_EQ(keychain_save(nullptr, kService, kAccount, data, 1), -1);
  EXPECT_EQ(keychain_load(&kc, nullptr, kAccount, &out), -1);
  EXPECT_EQ(keychain_load(&kc, kService, nullptr, &out), -1);
  EXPECT_EQ(keychain_load(&kc, kService, kAccount, nullptr), -1);
  EXPECT_EQ(keychain_delete(&kc, nullptr, kAccount), -1);
  EXPECT_EQ(keychain_delete(&kc, kService, nullptr), -1);
  EXPECT_EQ(keychain_exists(&kc, nullptr, kAccount), -1);
  EXPECT_EQ(keychain_exists(&kc, kService, nullptr), -1);
  keychain_free_data(nullptr);
  EXPECT_EQ(kc.calls, 0);
  EXPECT_EQ(out, nullptr);
}

// An embedded zero byte survives the round trip. Load returns the length and a buffer released
// with keychain_free_data.
TEST(KeychainNativeTest, LoadHandsOutACopyOfTheBytes) {
  recordingKeychain kc;
  const std::string bytes("a\0b", 3);
  ASSERT_EQ(keychain_save(&kc, kService, kAccount, reinterpret_cast<const uint8_t*>(bytes.data()),
                          3),
            0);
  uint8_t* out = nullptr;
  ASSERT_EQ(keychain_load(&kc, kService, kAccount, &out), 3);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), bytes);
  keychain_free_data(out);
  // Exists answers 1 or 0, and delete answers 0 on success.
  EXPECT_EQ(keychain_exists(&kc, kService, kAccount), 1);
  EXPECT_EQ(keychain_delete(&kc, kService, kAccount), 0);
  EXPECT_EQ(keychain_exists(&kc, kService, kAccount), 0);
}

}  // namespace
}  // namespace ovel::auth
