#include "capture/output/csv_aggregator.h"

#include <errno.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/chan.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "capture/output/csv_format.h"

namespace ovel::capture::output {

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
// Where the files that metadata rows name lie.
constexpr std::string_view kScreenshotsFolder = "Screenshots";
// A name collision moves the end stamp on by 1 ms; this many steps is far beyond any real clash.
constexpr int kMaxNameAttempts = 10000;

base::Error writeWhole(TempFile& file, std::string_view bytes) { return file.Write(bytes); }

}  // namespace

CsvAggregator::CsvAggregator(CsvAggregatorOptions options)
    : baseDir_(std::move(options.BaseDir)),
      logger_(std::move(options.Logger)),
      clock_(*options.Clock),
      writeFile_(options.WriteFile ? std::move(options.WriteFile) : writeWhole),
      syncFolder_(options.SyncFolder ? std::move(options.SyncFolder) : base::SyncFolder),
      maxKeptRows_(std::max<size_t>(options.MaxKeptRows, 1)),
      flushEvery_(options.FlushEvery) {
  // Made before any segment is written: every temporary of these kinds is an earlier run's.
  for (std::string_view kind : {kUserActionsKind, kScreenshotMetadataKind}) {
    base::Result<int> removed =
        RemoveLeftovers(base::JoinPath(baseDir_, kind), std::string(kind) + "_");
    if (!logger_) continue;
    if (!removed) {
      logger_->Warn("Failed to remove unfinished CSV segments", {{"error", removed.error()}, {"kind", kind}});
    } else if (*removed > 0) {
      logger_->Info("Removed unfinished CSV segments of an earlier run", {{"count", *removed}, {"kind", kind}});
    }
  }
}

CsvAggregator::~CsvAggregator() { Stop(); }

void CsvAggregator::AppendUserAction(base::WallTime when, std::string line) {
  append(userActions_, when, std::move(line));
}

void CsvAggregator::AppendScreenshotMetadata(base::WallTime when, std::string line) {
  append(screenMeta_, when, std::move(line));
}

void CsvAggregator::append(pending& kind, base::WallTime when, std::string line) {
  std::lock_guard lock(mu_);
  kind.rows.push_back(rowEntry{when, std::move(line)});
  trimLocked(kind);
}

void CsvAggregator::keep(pending& kind, std::vector<rowEntry> rows) {
  std::lock_guard lock(mu_);
  kind.rows.insert(kind.rows.begin(), std::make_move_iterator(rows.begin()),
                   std::make_move_iterator(rows.end()));
  trimLocked(kind);
}

void CsvAggregator::trimLocked(pending& kind) {
  while (kind.rows.size() > maxKeptRows_) {
    kind.rows.pop_front();
    ++kind.dropped;
  }
}

void CsvAggregator::Flush() {
  struct taken {
    pending& kind;
    std::string_view name;
    std::string_view header;
    std::vector<rowEntry> rows;
    size_t dropped = 0;
  };
  taken kinds[] = {{userActions_, kUserActionsKind, kUserActionsHeader, {}, 0},
                   {screenMeta_, kScreenshotMetadataKind, kScreenshotMetadataHeader, {}, 0}};
  {
    std::lock_guard lock(mu_);
    for (taken& t : kinds) {
      t.rows.assign(std::make_move_iterator(t.kind.rows.begin()),
                    std::make_move_iterator(t.kind.rows.end()));
      t.kind.rows.clear();
      t.dropped = std::exchange(t.kind.dropped, 0);
    }
  }
  for (taken& t : kinds) {
    if (t.dropped > 0 && logger_) {
      logger_->Warn("Dropped unwritten CSV rows: more than the memory bound kept",
                    {{"kind", t.name}, {"rows", t.dropped}, {"max_rows", maxKeptRows_}});
    }
    if (!writeSegment(t.name, t.header, t.rows)) keep(t.kind, std::move(t.rows));
  }
}

void CsvAggregator::Start() {
  std::lock_guard lock(mu_);
  if (isRunning_) return;
  if (flushEvery_ <= base::Duration::zero()) flushEvery_ = std::chrono::seconds(60);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  flusherStop_ = std::move(cancel);
  isRunning_ = true;
  flusher_ = std::jthread([this, stop = ctx, every = flushEvery_] { runFlusher(stop, every); });
}

void CsvAggregator::Stop() {
  std::jthread flusher;
  {
    std::lock_guard lock(mu_);
    if (!isRunning_) return;
    flusherStop_();
    flusherStop_ = nullptr;
    isRunning_ = false;
    flusher = std::move(flusher_);
  }
  flusher.join();
  Flush();
}

void CsvAggregator::runFlusher(base::Context stop, base::Duration every) {
  base::Ticker ticker(clock_, every);
  bool stopping = false;
  while (!stopping) {
    base::Select()
        .Recv<base::TimePoint>(ticker.C(), [&](std::optional<base::TimePoint>) { Flush(); })
        .Done(stop, [&] { stopping = true; })
        .Wait();
  }
  ticker.Stop();
  Flush();
}

bool CsvAggregator::writeSegment(std::string_view kind, std::string_view header,
                                 std::vector<rowEntry>& rows) {
  if (rows.empty()) return true;
  const std::string dir = base::JoinPath(baseDir_, kind);
  // A folder that cannot be made shows up as the failure to create the file in it.
  (void)base::MakeDirs(dir, kDirMode);

  std::stable_sort(rows.begin(), rows.end(),
                   [](const rowEntry& a, const rowEntry& b) { return a.when < b.when; });
  const base::WallTime first = rows.front().when;
  base::WallTime last = rows.back().when;
  std::string name = SegmentName(kind, first, last);

  std::string content;
  size_t size = header.size() + 1;
  for (const rowEntry& r : rows) size += r.line.size() + 1;
  content.reserve(size);
  content.append(header).push_back('\n');
  for (const rowEntry& r : rows) content.append(r.line).push_back('\n');

  if (kind == kScreenshotMetadataKind) {
    // The saver leaves the screenshots' names to this one folder sync (their content is synced
    // before they are named): no row can outlast a crash that its file does not.
    const std::string screenshots = base::JoinPath(baseDir_, kScreenshotsFolder);
    if (base::Error sync = syncFolder_(screenshots); sync && logger_) {
      logger_->Warn("Failed to sync the screenshots folder", {{"error", sync}, {"path", screenshots}});
    }
  }
  base::Result<TempFile> tmp = TempFile::Create(base::JoinPath(dir, name), kFileMode);
  if (!tmp.ok()) {
    logFailure(tmp.error(), name, kind, rows.size());
    return false;
  }
  base::Error err = writeFile_(*tmp, content);
  if (!err) err = tmp->Close();
  if (err) {
    logFailure(err, name, kind, rows.size());
    return false;
  }

  // Never replace a segment: another flush (or an earlier run) may have used the same span.
  base::MoveOutcome how;
  for (int attempt = 0;; ++attempt) {
    err = output::MoveNoReplace(tmp->Path(), base::JoinPath(dir, name), &how);
    if (!err || err.Errno() != EEXIST || attempt >= kMaxNameAttempts) break;
    last += std::chrono::milliseconds(1);
    name = SegmentName(kind, first, last);
  }
  if (err) {
    logFailure(err, name, kind, rows.size());
    return false;
  }
  tmp->Published();
  // The content is on disk (Close synced it); now so is its name.
  base::Error sync = syncFolder_(dir);
  if (logger_ && sync) logger_->Warn("Failed to sync the CSV folder", {{"error", sync}, {"kind", kind}});
  if (logger_ && how.Method == base::MoveMethod::kPlainRename && !warnedPlainRename_.exchange(true)) {
    logger_->Warn("CSV segments published by plain rename", {{"error", how.Fallback}, {"kind", kind}});
  }

  if (logger_) {
    logger_->Info("CSV flushed", {{"file", name}, {"kind", kind}, {"rows", rows.size()}});
  }
  return true;
}

void CsvAggregator::logFailure(const base::Error& err, const std::string& file,
                               std::string_view kind, size_t rows) const {
  if (!logger_) return;
  // The rows stay for the next flush; "rows" counts what this segment would have held.
  const base::IoFailure failure = base::ClassifyError(err);
  if (base::IsExpectedIoFailure(err)) {
    logger_->Warn("CSV not flushed due to I/O issue. Future: consider retention/pruning.",
                  {{"error", err},
                   {"cause", base::IoFailureCause(failure)},
                   {"file", file},
                   {"kind", kind},
                   {"rows", rows}});
  } else {
    logger_->Error("CSV flush failed",
                   {{"error", err}, {"file", file}, {"kind", kind}, {"rows", rows}});
  }
}

}  // namespace ovel::capture::output
