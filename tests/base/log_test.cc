/*
 * Tests Logger, which writes each entry to several sinks in console or JSON format. A Capture sink
 * records the lines, and the fixture pins TZ to UTC so times render the same on any host. Covered
 * are JSON field order and value encoding, the console prefix, omitted absent errors, escaping,
 * global level filtering, a failing sink not stopping the next one, and Fatal exiting with status
 * 1.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace ovel::base {
namespace {

class Capture : public LogWriter {
 public:
  Error Write(std::string_view line) override {
    lines.emplace_back(line);
    // An absent Error means success, so the logger sees every write as done.
    return Error();
  }
  std::vector<std::string> lines;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    // tzset makes the TZ change visible to the C time functions.
    tzset();
  }
  ManualClock clock_;
  std::shared_ptr<Capture> json_ = std::make_shared<Capture>();
  std::shared_ptr<Capture> console_ = std::make_shared<Capture>();
  // Sinks run in order, console first and then JSON, and the clock pointer supplies each line's
  // time.
  Logger logger_{{{LogFormat::kConsole, console_}, {LogFormat::kJson, json_}}, &clock_};
};

TEST_F(LogTest, JsonLineHasLevelContextEventTimeMessageInOrder) {
  logger_.With("component", "sync")
      .Info("Config", {{"base_dir", "/tmp/x"},
                       {"capture_interval", std::chrono::milliseconds(3000)},
                       {"csv_flush", std::chrono::seconds(600)},
                       {"redaction_timeout", std::chrono::microseconds(1500)},
                       {"jpeg_quality", 98},
                       {"raw_enabled_env", false},
                       {"ratio", 0.1},
                       {"kinds", std::vector<std::string>{"a", "b"}},
                       {"error", Error()}});
  ASSERT_EQ(json_->lines.size(), 1u);
  // Durations become millisecond numbers: 3000 ms stays 3000, 600 s becomes 600000, and 1500 us
  // becomes 1.5. The absent error is left out, and time and message come last.
  EXPECT_EQ(json_->lines[0],
            "{\"level\":\"info\",\"component\":\"sync\",\"base_dir\":\"/tmp/x\","
            "\"capture_interval\":3000,\"csv_flush\":600000,\"redaction_timeout\":1.5,\"jpeg_quality\":98,"
            "\"raw_enabled_env\":false,\"ratio\":0.1,\"kinds\":[\"a\",\"b\"],"
            "\"time\":\"2024-03-05T09:15:02Z\",\"message\":\"Config\"}\n");
  ASSERT_EQ(console_->lines.size(), 1u);
  // rfind at position 0 checks that the line starts with this prefix.
  EXPECT_EQ(console_->lines[0].rfind("2024-03-05T09:15:02Z INF Config component=sync", 0), 0u)
      << console_->lines[0];
}

TEST_F(LogTest, ErrorsAppearUnderErrorOnlyWhenPresent) {
  logger_.Warn("Failed to stop uploader", {{"error", Error::New("boom")}});
  EXPECT_NE(json_->lines[0].find("\"error\":\"boom\""), std::string::npos);
}

TEST_F(LogTest, EscapesControlCharactersAndInvalidUtf8) {
  logger_.Info("t", {{"title", std::string("a\"b\\c\n\x01\xFF\xC3\xA9")}});
  EXPECT_NE(json_->lines[0].find(R"("title":"a\"b\\c\n\u0001)" "\xEF\xBF\xBD\xC3\xA9\""),
            std::string::npos)
      << json_->lines[0];
}

TEST_F(LogTest, GlobalLevelDropsLowerLines) {
  SetGlobalLevel(Level::kInfo);
  logger_.Debug("hidden");
  logger_.Info("shown");
  // Puts the level back to debug so the other tests see their debug lines.
  SetGlobalLevel(Level::kDebug);
  ASSERT_EQ(json_->lines.size(), 1u);
  EXPECT_NE(json_->lines[0].find("shown"), std::string::npos);
}

TEST_F(LogTest, FailingSinkDoesNotStopTheOther) {
  class Failing : public LogWriter {
   public:
    Error Write(std::string_view) override { return Error::New("writer is nil"); }
  };
  // The failing sink comes first, and the JSON sink after it still receives the line.
  Logger l({{LogFormat::kJson, std::make_shared<Failing>()}, {LogFormat::kJson, json_}}, &clock_);
  l.Info("x");
  EXPECT_EQ(json_->lines.size(), 1u);
}

TEST(LogDeathTest, FatalWritesTheLineThenExitsWithStatusOne) {
  // FdWriter on descriptor 2 writes to stderr, which is where EXPECT_EXIT looks for the message.
  EXPECT_EXIT(
      {
        Logger l({{LogFormat::kJson, std::make_shared<FdWriter>(2)}});
        l.Fatal("Failed to start uploader", {{"error", Error::New("x")}});
      },
      ::testing::ExitedWithCode(1), "Failed to start uploader");
}

}  // namespace
}  // namespace ovel::base
