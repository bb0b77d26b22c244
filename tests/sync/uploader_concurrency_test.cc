/*
 * Runs the uploader's background loop on a manual clock and a fake client, checking how Start,
 * Stop and the timer interact. A pass runs at once on Start and then once per interval. Stop
 * cancels the pass in flight and returns only after that pass ends. A pass that finds another
 * running is skipped, and the loop can start again or end with its parent context. Waits are
 * polled within real-time bounds, while the interval moves only on Advance.
 */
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
  // No domain provider or apps manager is given. The 60 s interval is counted on clock_, so the
  // timer fires only when a test advances it.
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
  // A second Start while the loop runs is refused with this message.
  EXPECT_EQ(up->Start(base::Context::Background()).Message(), "uploader is already running");

  Shot(2);
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("\"Found files to upload\"") == 1; }));
  // An advance given before the loop has armed its timer would be lost, so the test first waits
  // for one pending timer.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(60s);
  ASSERT_TRUE(WaitUntil([&] { return client_->Uploaded().size() == 2; }));
  EXPECT_EQ(log_.Count("\"Starting file upload process\""), 2);

  EXPECT_TRUE(up->Stop().ok());  // joins the loop worker
  EXPECT_EQ(log_.Count("\"Cloud uploader stopped\""), 1);
  Shot(3);
  // After Stop no timer is left to fire, so 120 s brings no pass for Shot(3).
  clock_.Advance(120s);
  EXPECT_EQ(client_->Uploaded().size(), 2u);
}

TEST_F(UploaderLoop, StopAbandonsTheUploadInFlightAndReturnsOnlyOnceThePassHasEnded) {
  std::promise<void> entered;
  bool first = true;
  // The first upload hangs until its request is abandoned, as a real one to a hung service does.
  client_->OnUpload([&](const base::Context& ctx) {
    if (!std::exchange(first, false)) return;
    entered.set_value();
    // Blocks until Stop cancels the pass's context.
    ctx.Wait();
  });
  // The abandoned upload then returns the context's error, so the pass logs one upload error and
  // one cancellation and deletes nothing.
  client_->FailWhenCancelled();
  std::string newest = Shot(30), older = Shot(20), oldest = Shot(10);
  auto up = Make();
  ASSERT_TRUE(up->Start(base::Context::Background()).ok());
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(up->Stop().ok());

  // Nothing waits here: the pass has ended by the time Stop returns, and it logged nothing after
  // the stop line.
  const std::vector<std::string> lines = log_.Lines();
  ASSERT_FALSE(lines.empty());
  // Stop's own line must come last; a pass still running after Stop returned could log after it.
  EXPECT_NE(lines.back().find("\"Cloud uploader stopped\""), std::string::npos) << lines.back();
  EXPECT_EQ(log_.Count("\"Error uploading file\""), 1);
  EXPECT_EQ(log_.Count("\"Upload canceled\""), 1);
  EXPECT_TRUE(client_->Uploaded().empty());
  for (const auto& p : {newest, older, oldest}) EXPECT_TRUE(std::filesystem::exists(p)) << p;
}

TEST_F(UploaderLoop, NeverRunsTwoPassesAtOnce) {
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
  // A direct pass blocks in its first upload and so stays in progress.
  std::jthread direct([&] { up->performUpload(base::Context::Background()); });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  // The loop's first pass finds the direct one still running.
  ASSERT_TRUE(up->Start(base::Context::Background()).ok());
  // The loop's first pass sees the direct one and skips instead of waiting, so only the direct
  // pass uploads.
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("\"Upload already in progress, skipping\"") == 1; }));
  release.set_value();
  direct.join();
  ASSERT_TRUE(up->Stop().ok());
  EXPECT_EQ(client_->Uploaded().size(), 1u);
  EXPECT_EQ(log_.Count("\"Starting file upload process\""), 1);
}

TEST_F(UploaderLoop, StartsAgainAfterStop) {
  auto up = Make();
  Shot(1);
  ASSERT_TRUE(up->Start(base::Context::Background()).ok());
  ASSERT_TRUE(WaitUntil([&] { return client_->Uploaded().size() == 1; }));
  ASSERT_TRUE(up->Stop().ok());
  Shot(2);
  ASSERT_TRUE(up->Start(base::Context::Background()).ok());
  ASSERT_TRUE(WaitUntil([&] { return client_->Uploaded().size() == 2; }));
  ASSERT_TRUE(up->Stop().ok());
  EXPECT_EQ(log_.Count("\"Cloud uploader stopped\""), 2);
}

TEST_F(UploaderLoop, ProcessContextEndsTheLoop) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto up = Make();
  ASSERT_TRUE(up->Start(ctx).ok());
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("\"Found files to upload\"") == 1; }));
  cancel();
  // A timer is pending when the tick is given, so the absence of an upload shows that the
  // cancelled context ended the loop.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  Shot(5);
  clock_.Advance(60s);
  // Destroying the uploader without calling Stop has to return before nothing sent can be checked.
  up.reset();
  EXPECT_TRUE(client_->Uploaded().empty());
}

}  // namespace
}  // namespace ovel::sync
