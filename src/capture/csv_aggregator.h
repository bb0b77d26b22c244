// The capture side's view of the CSV aggregator: where user-action and screenshot-metadata rows go.
#pragma once

#include <string>

#include "base/clock.h"
#include "capture/output/csv_aggregator.h"

namespace ovel::capture {

class CsvAggregator {
 public:
  virtual ~CsvAggregator() = default;
  // Buffers one screenshot-metadata row (text without line end). Any thread.
  virtual void AppendScreenshotMetadata(base::WallTime when, std::string line) = 0;
  // Buffers one user-action row. Any thread.
  virtual void AppendUserAction(base::WallTime when, std::string line) = 0;
  // Writes every buffered row now.
  virtual void Flush() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// Serves the interface with an output-package aggregator of its own.
class OutputCsvAggregator final : public CsvAggregator {
 public:
  explicit OutputCsvAggregator(output::CsvAggregatorOptions options) : agg_(std::move(options)) {}
  void AppendScreenshotMetadata(base::WallTime when, std::string line) override {
    agg_.AppendScreenshotMetadata(when, std::move(line));
  }
  void AppendUserAction(base::WallTime when, std::string line) override {
    agg_.AppendUserAction(when, std::move(line));
  }
  void Flush() override { agg_.Flush(); }
  void Start() override { agg_.Start(); }
  void Stop() override { agg_.Stop(); }

 private:
  output::CsvAggregator agg_;
};

}  // namespace ovel::capture
