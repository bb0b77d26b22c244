#include "app/system_log_relay.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/sim/sim_system_log.h"
#include "support/text_log_writer.h"

namespace ovel::app {
namespace {

// A line native code writes to the system log stays there and also reaches every output of the
// process-wide logger (the console and the log file in the agent).
TEST(SystemLogRelayTest, EveryLineReachesTheSystemLogAndTheAgentsLog) {
  const base::Logger saved = base::Log();
  auto file = std::make_shared<::ovel::testing::TextLogWriter>();
  auto console = std::make_shared<::ovel::testing::TextLogWriter>();
  base::SetLog(
      base::Logger({{base::LogFormat::kConsole, console}, {base::LogFormat::kJson, file}}));
  platform::sim::SimSystemLog system(/*echo=*/false);
  SystemLogRelay relay(system);

  relay.Log("Start capture error: The user declined TCCs for application, window, display capture");
  relay.Log("Sparkle Bridge: Updater started");
  base::SetLog(saved);

  EXPECT_EQ(system.Lines(),
            (std::vector<std::string>{
                "Start capture error: The user declined TCCs for application, window, display "
                "capture",
                "Sparkle Bridge: Updater started"}));
  for (const std::string& text : {file->text(), console->text()}) {
    EXPECT_NE(text.find("Start capture error: The user declined"), std::string::npos) << text;
    EXPECT_NE(text.find("Sparkle Bridge: Updater started"), std::string::npos) << text;
  }
  EXPECT_NE(file->text().find("\"message\":\"Sparkle Bridge: Updater started\""),
            std::string::npos);
}

}  // namespace
}  // namespace ovel::app
