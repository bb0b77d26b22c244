/*
 * Tests LogConfig and RunShutdown by routing a JSON logger into LineCapture, which keeps each
 * written line in order, then parsing or searching those lines. The config tests check the key
 * order and number formatting of the single config line, and that warnings come before it. The
 * shutdown tests check that every step runs whatever earlier steps returned, and that only
 * failures are logged.
 */
#include "app/lifecycle.h"

#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ovel::app {
namespace {

using json = nlohmann::ordered_json;

// Never fails a write, so every line the logger emits is kept.
class LineCapture : public base::LogWriter {
 public:
  base::Error Write(std::string_view line) override {
    lines.emplace_back(line);
    return base::Error();
  }
  std::vector<std::string> lines;
};

class LifecycleTest : public ::testing::Test {
 protected:
  // Each call builds a new logger, but all of them share capture_, so lines from any of them land
  // in one list.
  base::Logger logger() const { return base::Logger({{base::LogFormat::kJson, capture_}}); }
  std::shared_ptr<LineCapture> capture_ = std::make_shared<LineCapture>();
};

TEST_F(LifecycleTest, ConfigLineCarriesTheDefaultsInOrder) {
  config::AppConfig cfg;
  cfg.BaseDir = "/Users/a/Library/Application Support/Ovel";
  LogConfig(logger(), cfg);
  ASSERT_EQ(capture_->lines.size(), 1u);
  // The exact text matters: whole milliseconds are written as plain integers.
  const std::string& line = capture_->lines[0];
  // A raw substring match is used because parsing would lose the key order. The match stops at
  // "time": so that the timestamp after it is not pinned.
  EXPECT_NE(line.find(R"("base_dir":"/Users/a/Library/Application Support/Ovel","capture_interval":3000,)"
                      R"("redaction_timeout":1000,"event_min_interval":50,"csv_flush":600000,)"
                      R"("jpeg_quality":98,"max_csv_rows":4000,"raw_enabled_env":false,"time":)"),
            std::string::npos)
      << line;
  const json j = json::parse(line);
  EXPECT_EQ(j.at("level"), "info");
  EXPECT_EQ(j.at("message"), "Config");
}

TEST_F(LifecycleTest, ASettingNotUnderstoodIsAWarningBeforeTheConfigLine) {
  config::AppConfig cfg;
  cfg.Warnings.push_back({"OVEL_TEST_OUTPUT_BOTH", "enabled", "off"});
  LogConfig(logger(), cfg);
  ASSERT_EQ(capture_->lines.size(), 2u);
  const json w = json::parse(capture_->lines[0]);
  EXPECT_EQ(w.at("level"), "warn");
  EXPECT_EQ(w.at("message"), "Ignored setting value");
  EXPECT_EQ(w.at("key"), "OVEL_TEST_OUTPUT_BOTH");
  EXPECT_EQ(w.at("value"), "enabled");
  EXPECT_EQ(w.at("using"), "off");
  EXPECT_EQ(json::parse(capture_->lines[1]).at("message"), "Config");
}

TEST_F(LifecycleTest, ConfigLineKeepsFractionsOfMilliseconds) {
  config::AppConfig cfg;
  // 1500 µs is 1.5 ms, which must come out as a fraction rather than rounded to 1 or 2.
  cfg.CaptureInterval = std::chrono::microseconds(1500);
  cfg.CSVFlushEvery = std::chrono::hours(24 * 365);
  LogConfig(logger(), cfg);
  const json j = json::parse(capture_->lines.at(0));
  EXPECT_EQ(j.at("capture_interval").get<double>(), 1.5);
  // A year in milliseconds, 31,536,000,000, exceeds 32 bits, so it must survive as a 64-bit
  // integer.
  EXPECT_EQ(j.at("csv_flush").get<int64_t>(), int64_t{24} * 365 * 3600 * 1000);
}

TEST_F(LifecycleTest, ShutdownStopsEveryStepInOrderWhateverTheOutcome) {
  std::vector<std::string> calls;
  RunShutdown(logger(), {
                            {"Failed to stop coordinator",
                             [&] {
                               calls.push_back("coordinator");
                               return base::Error::New("still capturing");
                             }},
                            {"Failed to stop updater",
                             [&] {
                               calls.push_back("updater");
                               return base::Error();
                             }},
                            {"Failed to stop log rotator",
                             [&] {
                               calls.push_back("rotator");
                               return base::Error::New("close failed");
                             }},
                        });
  // The coordinator's error does not stop the later steps.
  EXPECT_EQ(calls, (std::vector<std::string>{"coordinator", "updater", "rotator"}));
  // Only the two failing steps log; the updater's success adds no line.
  ASSERT_EQ(capture_->lines.size(), 2u);
  const json first = json::parse(capture_->lines[0]);
  EXPECT_EQ(first.at("level"), "warn");
  EXPECT_EQ(first.at("message"), "Failed to stop coordinator");
  EXPECT_EQ(first.at("error"), "still capturing");
  EXPECT_EQ(json::parse(capture_->lines[1]).at("message"), "Failed to stop log rotator");
}

TEST_F(LifecycleTest, CleanShutdownWritesNothing) {
  RunShutdown(logger(), {{"Failed to stop log rotator", [] { return base::Error(); }}});
  EXPECT_TRUE(capture_->lines.empty());
}

}  // namespace
}  // namespace ovel::app
