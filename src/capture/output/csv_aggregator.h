// Buffers user-action and screenshot-metadata rows in memory and writes each kind, at every flush,
// as a new self-contained CSV segment named after the time span of its rows. Rows of a segment
// that could not be written stay in memory and go into the next segment of their kind.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "capture/output/temp_file.h"

namespace ovel::capture::output {

// Rows one kind keeps in memory while its segments cannot be written. The fastest capture rate
// the default settings allow (a timer frame every 3 s and an event frame every 50 ms) makes 73,200
// metadata rows an hour, and no one clicks or types faster; beyond the bound the oldest rows go.
inline constexpr size_t kMaxKeptRows = 100'000;

struct CsvAggregatorOptions {
  std::string BaseDir;
  // Flush period of the background flusher; 0 or less means 60 s.
  base::Duration FlushEvery = std::chrono::seconds(600);
  // Without a logger, write results are not logged.
  std::optional<base::Logger> Logger;
  base::Clock* Clock = &base::SystemClock();
  // Writes a segment's bytes into its temporary file (a seam for failure tests).
  std::function<base::Error(TempFile&, std::string_view)> WriteFile;
  // Makes the names moved into a folder durable; base::SyncFolder when empty (a seam for tests).
  std::function<base::Error(const std::string& folder)> SyncFolder;
  // Rows each kind keeps at most; the oldest beyond it are dropped with a counted warning.
  size_t MaxKeptRows = kMaxKeptRows;
};

class CsvAggregator {
 public:
  // Removes what an earlier run left of its segments (it is made before any is written).
  explicit CsvAggregator(CsvAggregatorOptions options);
  // Stops the flusher (which flushes on its way out).
  ~CsvAggregator();
  CsvAggregator(const CsvAggregator&) = delete;
  CsvAggregator& operator=(const CsvAggregator&) = delete;

  // Buffers one row (text without line end) for the next segment of its kind. Any thread.
  void AppendUserAction(base::WallTime when, std::string line);
  void AppendScreenshotMetadata(base::WallTime when, std::string line);

  // Writes the rows buffered so far, user actions first, one segment per kind that has rows.
  // Files are written without holding the lock, so appends go on meanwhile. A segment that
  // fails keeps its rows for the next flush. Warns first of rows dropped by the bound since the
  // last flush. Any thread.
  void Flush();
  // Starts the background flusher (every FlushEvery); a second Start does nothing.
  void Start();
  // Stops the flusher, waits for it, then flushes once more. Nothing when not running.
  void Stop();

 private:
  struct rowEntry {
    base::WallTime when;
    std::string line;
  };

  // One kind's rows waiting for a segment, oldest first.
  struct pending {
    std::deque<rowEntry> rows;
    size_t dropped = 0;  // by the bound, since the last warning
  };

  void append(pending& kind, base::WallTime when, std::string line);
  // Puts the rows of a failed segment back in front of those that came meanwhile.
  void keep(pending& kind, std::vector<rowEntry> rows);
  void trimLocked(pending& kind);
  void runFlusher(base::Context stop, base::Duration every);
  // Sorts rows by time and writes them as one segment; false (and logged) when it failed.
  bool writeSegment(std::string_view kind, std::string_view header, std::vector<rowEntry>& rows);
  void logFailure(const base::Error& err, const std::string& file, std::string_view kind,
                  size_t rows) const;

  const std::string baseDir_;
  const std::optional<base::Logger> logger_;
  base::Clock& clock_;
  const std::function<base::Error(TempFile&, std::string_view)> writeFile_;
  const std::function<base::Error(const std::string& folder)> syncFolder_;
  const size_t maxKeptRows_;
  std::atomic<bool> warnedPlainRename_{false};

  mutable std::mutex mu_;
  base::Duration flushEvery_;          // guarded by mu_
  base::CancelFunc flusherStop_;       // guarded by mu_
  bool isRunning_ = false;             // guarded by mu_
  pending userActions_;                // guarded by mu_
  pending screenMeta_;                 // guarded by mu_
  std::jthread flusher_;               // guarded by mu_ (moved out by Stop before joining)
};

}  // namespace ovel::capture::output
