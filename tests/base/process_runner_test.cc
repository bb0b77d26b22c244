#include "base/process_runner.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ovel::base
