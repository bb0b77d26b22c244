#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "support/eventually.h"
#include "sync/uploader.h"
#include "sync_test_support.h"
#include "uploader_fakes.h"

namespace ovel::sync {
namespace {

using namespace std::chrono_literals;

// Real-time bounds are generous: they only stop a broken build from hanging.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds limit = 10s) {
  return ::ovel::testing::Eventually(cond, limit);
}

class UploaderLoop : public ::testing::Test {
 protected:
  std::shared_ptr<cloudSync> Make() {
    CloudSyncOptions o;
    o.Clock = &clock_;
    return NewCloudSync(log_.Logger(), nullptr, nullptr, client_, dir_.Path(), 60s, o);
  }
  std::string Shot(int ms) {
    return testing::Put(dir_.Path(), "Screenshots", testing::ShotName(ms), std::to_string(ms));
  }

  base::ManualClock clock_;
  testing::TempDir dir_;
  testing::LogLines log_;
  std::shared_ptr<testing::fakeClient> client_ = std::make_shared<testing::fakeClient>();
};

TEST_F(UploaderLoop, PassAtStartThenOnePerTick) {
  auto up = Make();
  Shot(1);
  ASSERT_TRUE(up->Start(base::Context::Background()).ok());
  ASSERT_TRUE(WaitUntil([&] { return client_->Uploaded().size() == 1; }));
  EXPECT_EQ(up->Start(base::Context::Background()).Message(), "uploader is already running");

  Shot(2);
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("\"Found files to upload\"") == 1; }));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(60s);
  ASSERT_TRUE(WaitUntil([&] { return client_->Uploaded().size() == 2; }));
  EXPECT_EQ(log_.Count("\"Starting file upload process\""), 2);

  EXPECT_TRUE(up->Stop().ok());
  EXPECT_EQ(log_.Count("\"Cloud uploader stopped\""), 1);
  Shot(3);
  clock_.Advance(120s);
  up.reset();  // joins the loop worker
  EXPECT_EQ(client_->Uploaded().size(), 2u);
}

TEST_F(UploaderLoop, StopDuringAPassEndsItBeforeTheNextFile) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  bool first = true;
  client_->OnUpload([&, released](const base::Context&) {
    if (!std::exchange(first, false)) return;
    entered.set_value();
    released.wait();
  });
  std::string newest = Shot(30), older = Shot(20), oldest = Shot(10);
  auto up = Make();
  ASSERT_TRUE(up->Start(base::Context::Background()).ok());
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(up->Stop().ok());  // returns while the upload is still held
  release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("\"Upload canceled\"") == 1; }));
  up.reset();
  EXPECT_FALSE(std::filesystem::exists(newest));
  EXPECT_TRUE(std::filesystem::exists(older));
  EXPECT_TRUE(std::filesystem::exists(oldest));
}

TEST_F(UploaderLoop, NeverRunsTwoPassesAtOnceAndRestartsAfterStop) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  bool first = true;
  client_->OnUpload([&, released](const base::Context&) {
    if (!std::exchange(first, false)) return;
    entered.set_value();
    released.wait();
  });
  Shot(1);
  auto up = Make();
  ASSERT_TRUE(up->Start(base::Context::Background()).ok());
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  up->performUpload(base::Context::Background());
  EXPECT_EQ(log_.Count("\"Upload already in progress, skipping\""), 1);
  ASSERT_TRUE(up->Stop().ok());
  // The old loop's pass still runs: the new loop's first pass is skipped.
  ASSERT_TRUE(up->Start(base::Context::Background()).ok());
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("\"Upload already in progress, skipping\"") == 2; }));
  release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("\"Finished uploading files\"") == 1; }));
  ASSERT_TRUE(up->Stop().ok());
  up.reset();
  EXPECT_EQ(client_->Uploaded().size(), 1u);
}

TEST_F(UploaderLoop, ProcessContextEndsTheLoop) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto up = Make();
  ASSERT_TRUE(up->Start(ctx).ok());
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("\"Found files to upload\"") == 1; }));
  cancel();
  ASSERT_TRUE(clock_.WaitForTimers(1));
  Shot(5);
  clock_.Advance(60s);
  up.reset();
  EXPECT_TRUE(client_->Uploaded().empty());
}

}  // namespace
}  // namespace ovel::sync
