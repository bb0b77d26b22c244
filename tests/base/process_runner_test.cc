#include "base/process_runner.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "support/temp_dir.h"

namespace ovel::base {
namespace {

TEST(ProcessRunnerTest, CapturesStdoutAndExitStatusWithoutAShell) {
  PosixProcessRunner runner;
  auto r = runner.Run({"printf", "%s|", "a b", "$(id)"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->exit_status, 0);
  EXPECT_EQ(r->stdout_text, "a b|$(id)|");  // arguments reach the child untouched

  auto f = runner.Run({"false"});
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->exit_status, 1);
}

TEST(ProcessRunnerTest, MissingProgramIsAnError) {
  PosixProcessRunner runner;
  auto r = runner.Run({"/nonexistent/ovel-no-such-program"});
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(runner.Run({}).ok());
}

// Children here live at most 10 s on their own, so none outlives a test that a regression stalls.
constexpr const char* kChildLife = "10";

// Cancels ctx once `ready` exists (the child has started and set itself up), or after 10 s.
std::jthread cancelWhenReady(const std::string& ready, CancelFunc cancel) {
  return std::jthread([ready, cancel = std::move(cancel)] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
}

// Once the caller has given up, nothing is started at all.
TEST(ProcessRunnerTest, CancelledContextStartsNoChild) {
  ovel::testing::TempDir dir;
  const std::string started = dir.Path() + "/started";
  PosixProcessRunner runner;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = runner.Run({"touch", started}, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(Context::Canceled())) << r.error().Message();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(started));
}

TEST(ProcessRunnerTest, CancellingTerminatesARunningChild) {
  ovel::testing::TempDir dir;
  const std::string ready = dir.Path() + "/ready";
  PosixProcessRunner runner;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread canceller = cancelWhenReady(ready, cancel);
  const auto begun = std::chrono::steady_clock::now();
  auto r = runner.Run({"sh", "-c", "touch \"$0\"; exec sleep \"$1\"", ready, kChildLife}, ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_status, 128 + SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(8));
}

// The agent runs with SIGINT and SIGTERM blocked in every thread; its children must not inherit
// that, or cancelling could never end them.
TEST(ProcessRunnerTest, ChildStartsWithNoBlockedSignalsAndDefaultActions) {
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
  struct sigaction ignore {}, oldAction{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR1, &ignore, &oldAction), 0);

  ovel::testing::TempDir dir;
  const std::string ready = dir.Path() + "/ready";
  PosixProcessRunner runner;
  auto status = runner.Run({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread canceller = cancelWhenReady(ready, cancel);
  auto cancelled =
      runner.Run({"sh", "-c", "touch \"$0\"; exec sleep \"$1\"", ready, kChildLife}, ctx);

  sigaction(SIGUSR1, &oldAction, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_TRUE(status.ok());
  // Each line is a hexadecimal mask, bit n-1 for signal n.
  auto mask = [&](const std::string& name) -> unsigned long long {
    size_t at = status->stdout_text.find(name + ":\t");
    if (at == std::string::npos) return ~0ull;
    return std::stoull(status->stdout_text.substr(at + name.size() + 2, 16), nullptr, 16);
  };
  const unsigned long long watched =
      (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGUSR1 - 1));
  EXPECT_EQ(mask("SigBlk") & watched, 0u) << status->stdout_text;
  EXPECT_EQ(mask("SigIgn") & watched, 0u) << status->stdout_text;
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled->exit_status, 128 + SIGTERM);
}

// A child that ignores SIGTERM is killed after a short grace rather than holding the caller.
TEST(ProcessRunnerTest, CancelledChildThatIgnoresTerminationIsKilled) {
  ovel::testing::TempDir dir;
  const std::string ready = dir.Path() + "/ready";
  PosixProcessRunner runner;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled only once the child ignores SIGTERM, so the test does not race its start.
  std::jthread canceller = cancelWhenReady(ready, cancel);
  auto r = runner.Run({"sh", "-c",
                       "trap '' TERM; touch \"$0\"; i=0; while [ $i -lt 100 ]; do sleep 0.1; "
                       "i=$((i+1)); done",
                       ready},
                      ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_status, 128 + SIGKILL);
}

}  // namespace
}  // namespace ovel::base
