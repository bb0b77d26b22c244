#include "app/signal_watcher.h"

#include <signal.h>
#include <unistd.h>

#include <mutex>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/text_log_writer.h"

namespace ovel::app {
namespace {

// Blocked before main, so every thread of this test program inherits the mask, as in the agent.
const bool kSignalsBlocked = !BlockTerminationSignals();

using TextCapture = ::ovel::testing::TextLogWriter;

class SignalWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kSignalsBlocked);
    saved_ = base::Log();
    base::SetLog(base::Logger({{base::LogFormat::kJson, capture_}}));
  }
  void TearDown() override { base::SetLog(saved_); }

  // Waits (real time, generous bound) until the log holds `needle` n times.
  bool waitForLog(const std::string& needle, int n = 1) {
    for (int i = 0; i < 1000; ++i) {
      const std::string text = capture_->text();
      int count = 0;
      for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; ++at) ++count;
      if (count >= n) return true;
      ::usleep(10'000);
    }
    return false;
  }

  static bool waitDone(const base::Context& ctx) {
    auto [limit, cancel] = base::Context::WithTimeout(ctx, base::SystemClock(),
                                                      std::chrono::seconds(10));
    limit.Wait();
    cancel();
    return ctx.Done();
  }

  base::Logger saved_;
  std::shared_ptr<TextCapture> capture_ = std::make_shared<TextCapture>();
};

TEST_F(SignalWatcherTest, FirstSignalCancelsLaterOnesAreOnlyLogged) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  int cancels = 0;
  SignalWatcher watcher([&, cancel = cancel] {
    ++cancels;
    cancel();
  });
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(waitDone(ctx));
  ASSERT_TRUE(waitForLog("Signal received, shutting down"));
  EXPECT_NE(capture_->text().find("\"signal\":\"SIGTERM\""), std::string::npos);

  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(waitForLog("Signal received during shutdown, ignored"));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(waitForLog("Signal received during shutdown, ignored", 2));
  watcher.Stop();
  EXPECT_EQ(cancels, 1);
}

// SIGINT and SIGHUP take the same ordered exit as SIGTERM: the process context is cancelled and
// the process lives on to stop its components.
TEST_F(SignalWatcherTest, SigintAndSighupCancelToo) {
  for (int sig : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    SignalWatcher watcher(cancel);
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_TRUE(waitDone(ctx));
    watcher.Stop();
  }
  EXPECT_NE(capture_->text().find("\"signal\":\"SIGHUP\""), std::string::npos);
}

TEST_F(SignalWatcherTest, StopWithoutSignalCancelsNothingAndLaterSignalsStayHarmless) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  {
    SignalWatcher watcher(cancel);
    watcher.Stop();
    watcher.Stop();  // idempotent
  }
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(capture_->text(), "");

  // Nobody waits for it now: it stays pending instead of ending the process. A later watcher
  // takes it, as a watcher started after it would in the agent.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  SignalWatcher next(cancel);
  EXPECT_TRUE(waitDone(ctx));
}

}  // namespace
}  // namespace ovel::app
