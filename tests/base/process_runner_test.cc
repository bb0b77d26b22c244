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

TEST(ProcessRunnerTest, CancelledContextTerminatesTheChild) {
  PosixProcessRunner runner;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = runner.Run({"sleep", "30"}, ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_status, 128 + 15);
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

  PosixProcessRunner runner;
  auto status = runner.Run({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto cancelled = runner.Run({"sleep", "30"}, ctx);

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
  std::jthread canceller([&, cancel = cancel] {
    while (!std::filesystem::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  auto r = runner.Run(
      {"sh", "-c", "trap '' TERM; touch \"$0\"; while :; do sleep 0.1; done", ready}, ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_status, 128 + SIGKILL);
}

}  // namespace
}  // namespace ovel::base
