#include "capture/saver.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "capture/output/csv_format.h"
#include "capture/output/temp_file.h"

namespace ovel::capture {

namespace {

constexpr mode_t kScreenshotMode = 0600;
// As the coordinator makes the output folders at start-up.
constexpr mode_t kScreenshotsDirMode = 0700;
// Far more frames than one millisecond's neighbours could ever hold.
constexpr int kMaxNameAttempts = 1000;

// Milliseconds, halves away from zero.
int64_t roundMillis(base::Duration d) {
  return std::llround(std::chrono::duration<double, std::milli>(d).count());
}

// The warning for a frame that an expected I/O condition kept from disk, naming that condition;
// empty for a fault (logged as an error).
const char* ioWarning(base::IoFailure failure, bool raw) {
  switch (failure) {
    case base::IoFailure::kDiskFull:
      return raw ? "Raw screenshot not saved (I/O issue). Future: consider retention pruner."
                 : "Screenshot not saved (I/O issue). Consider cleaning disk space. Future: "
                   "consider retention pruner.";
    case base::IoFailure::kMissingPath:
      return raw ? "Raw screenshot not saved (I/O issue): folder missing"
                 : "Screenshot not saved (I/O issue): folder missing";
    case base::IoFailure::kPermission:
      return raw ? "Raw screenshot not saved (I/O issue): permission denied"
                 : "Screenshot not saved (I/O issue): permission denied";
    default:
      return "";
  }
}

// Frames per second over capture plus redaction, one decimal; 0 when there is no time.
double framesPerSecond(int64_t totalMs) {
  if (totalMs <= 0) return 0;
  return static_cast<double>(std::llround(10000.0 / static_cast<double>(totalMs))) / 10.0;
}

}  // namespace

std::string ScreenshotName(base::WallTime timestamp) {
  return "RedactedScreenshot_" + output::Timestamp(timestamp) + ".jpeg";
}

std::string RawScreenshotName(base::WallTime timestamp) {
  return "Raw_" + output::Timestamp(timestamp) + ".jpeg";
}

ScreenshotSaver::ScreenshotSaver(SaverOptions options, base::Logger logger, FrameEncoder& encoder,
                                 CsvAggregator* csv)
    : dir_(base::JoinPath(options.BaseDir, "Screenshots")),
      quality_(options.JPEGQuality),
      clock_(*options.Clock),
      rename_(std::move(options.Rename)),
      logger_(std::move(logger)),
      encoder_(encoder),
      csv_(csv) {
  for (const char* prefix : {"RedactedScreenshot_", "Raw_"}) {
    base::Result<int> removed = output::RemoveLeftovers(dir_, prefix);
    if (!removed) {
      logger_.Warn("Failed to remove unfinished screenshots", {{"error", removed.error()}});
    } else if (*removed > 0) {
      logger_.Info("Removed unfinished screenshots of an earlier run", {{"count", *removed}});
    }
  }
}

ScreenshotSaver::~ScreenshotSaver() { writeDueFailures(/*flush=*/true); }

base::Error ScreenshotSaver::publish(const std::string& from, const std::string& to) {
  if (rename_) return rename_(from, to);
  base::MoveOutcome how;
  base::Error err = output::MoveNoReplace(from, to, &how);
  if (!err && how.Method == base::MoveMethod::kPlainRename && !warnedPlainRename_.exchange(true)) {
    logger_.Warn("Screenshots published by plain rename", {{"error", how.Fallback}, {"path", dir_}});
  }
  return err;
}

void ScreenshotSaver::handleSave(saveJob job) {
  // Failures counted a while ago are reported even once frames are saved again.
  writeDueFailures(/*flush=*/false);
  const bool encoded = !job.jpeg.Empty();
  if (!encoded && job.image.Empty()) return;

  base::WallTime stamp = job.timestamp;
  std::string path;
  const base::TimePoint start = clock_.Now();
  const fileBytes bytes = [&](const codec::JPEGSink& sink) {
    if (encoded) return sink(job.jpeg.Bytes());
    return encoder_.Encode(job.image, quality_, sink);
  };
  if (base::Error err = writeIntoFolder(bytes, &ScreenshotName, &stamp, &path)) {
    logFailure(err, path, /*raw=*/false);
    return;
  }
  // An encode the pipeline did counts with the save, as one done here does.
  const base::Duration saveTime = clock_.Now() - start + job.encodeDuration;
  const std::string name = ScreenshotName(stamp);
  if (stamp != job.timestamp) {
    // The row begins with the frame's time and file name: both follow the name taken.
    const std::string was = base::Timestamp(job.timestamp) + "," + ScreenshotName(job.timestamp);
    if (job.metadataRow.rfind(was, 0) == 0) {
      job.metadataRow.replace(0, was.size(), base::Timestamp(stamp) + "," + name);
    }
  }

  // The row refers to the image by name, so it is written only once the image exists.
  if (csv_ && !job.metadataRow.empty()) {
    csv_->AppendScreenshotMetadata(stamp, std::move(job.metadataRow));
  }

  const int64_t captureMs = roundMillis(job.captureDuration);
  const int64_t redactMs = roundMillis(job.redactDuration);
  logger_.Info("Screenshot saved", {{"bundle", job.bundle},
                                    {"pid", job.pid},
                                    {"trigger", job.trigger},
                                    {"attempts", job.attempts},
                                    {"snapshots", job.snapshots},
                                    {"file", name},
                                    {"width", encoded ? job.jpeg.Width() : job.image.Width()},
                                    {"height", encoded ? job.jpeg.Height() : job.image.Height()},
                                    {"time_capture_ms", captureMs},
                                    {"time_redact_ms", redactMs},
                                    {"time_save_ms", roundMillis(saveTime)},
                                    {"fps", framesPerSecond(captureMs + redactMs)}});

  if (!job.rawCopy.Empty()) saveRaw(job.rawCopy, stamp);
  job.jpeg = codec::EncodedJPEG();
  job.image.Reset();
  job.rawCopy.Reset();
}

void ScreenshotSaver::saveRaw(const base::RgbaImage& raw, base::WallTime timestamp) {
  std::string path;
  const base::TimePoint start = clock_.Now();
  const fileBytes bytes = [&](const codec::JPEGSink& sink) {
    return encoder_.Encode(raw, quality_, sink);
  };
  if (base::Error err = writeIntoFolder(bytes, &RawScreenshotName, &timestamp, &path)) {
    logFailure(err, path, /*raw=*/true);
    return;
  }
  logger_.Info("Raw screenshot saved (testing mode)",
               {{"save_ms", clock_.Now() - start}, {"file", RawScreenshotName(timestamp)}});
}

void ScreenshotSaver::logFailure(const base::Error& err, const std::string& path, bool raw) {
  const base::IoFailure failure = base::ClassifyError(err);
  const bool expected = base::IsExpectedIoFailure(err);
  const std::string message = expected ? ioWarning(failure, raw)
                              : raw    ? "Failed to encode/write RAW JPEG"
                                       : "Failed to encode/write JPEG";
  std::optional<failureLine> line;
  {
    std::lock_guard lock(failuresMu_);
    pacedFailure& paced = failures_[message];
    paced.level = expected ? base::Level::kWarn : base::Level::kError;
    paced.cause = expected ? base::IoFailureCause(failure) : "";
    paced.lastError = err;
    paced.lastPath = path;
    if (auto counted = paced.pacer.Add(paced.cause, clock_.Now())) {
      line = lineOf(message, paced, *counted);
    }
  }
  if (line) logger_.WriteFields(line->level, line->message, line->fields);
}

void ScreenshotSaver::writeDueFailures(bool flush) {
  std::vector<failureLine> lines;
  {
    std::lock_guard lock(failuresMu_);
    const base::TimePoint now = clock_.Now();
    for (auto& [message, paced] : failures_) {
      auto counted = flush ? paced.pacer.Flush(now) : paced.pacer.TakeIfDue(now);
      if (counted) lines.push_back(lineOf(message, paced, *counted));
    }
  }
  for (const failureLine& line : lines) logger_.WriteFields(line.level, line.message, line.fields);
}

ScreenshotSaver::failureLine ScreenshotSaver::lineOf(const std::string& message,
                                                     const pacedFailure& failure,
                                                     const base::LogPacer::Line& counted) {
  failureLine line{failure.level, message, {{"error", failure.lastError}}};
  if (*failure.cause != '\0') line.fields.push_back({"cause", failure.cause});
  line.fields.push_back({"path", failure.lastPath});
  line.fields.push_back({"count", counted.count});
  return line;
}

base::Error ScreenshotSaver::writeIntoFolder(const fileBytes& bytes,
                                             std::string (*nameFor)(base::WallTime),
                                             base::WallTime* stamp, std::string* path) {
  base::Error err = writeJPEG(bytes, nameFor, stamp, path);
  if (base::ClassifyError(err) != base::IoFailure::kMissingPath) return err;
  // Someone removed the folder (or what holds it) while the agent ran: make it again, as the
  // coordinator made it at start-up, and try once more.
  const bool existed = base::PathExists(dir_);
  if (base::Error made = base::MakeDirs(dir_, kScreenshotsDirMode)) return made;
  if (!existed) logger_.Warn("Screenshots folder was missing; created it again", {{"path", dir_}});
  return writeJPEG(bytes, nameFor, stamp, path);
}

base::Error ScreenshotSaver::writeJPEG(const fileBytes& bytes,
                                       std::string (*nameFor)(base::WallTime),
                                       base::WallTime* stamp, std::string* path) {
  *path = base::JoinPath(dir_, nameFor(*stamp));
  base::Result<output::TempFile> tmp = output::TempFile::Create(*path, kScreenshotMode);
  if (!tmp.ok()) return tmp.error();
  base::Error err = bytes([&](std::string_view jpeg) { return tmp->Write(jpeg); });
  if (!err) err = tmp->Close();
  for (int attempt = 1; !err; ++attempt) {
    err = publish(tmp->Path(), *path);
    if (!err || err.Errno() != EEXIST || attempt >= kMaxNameAttempts) break;
    *stamp += std::chrono::milliseconds(1);
    *path = base::JoinPath(dir_, nameFor(*stamp));
    err = base::Error();
  }
  if (err) return err;  // the temporary goes with tmp
  tmp->Published();
  // The file is whole on disk (Close synced it). Its name is made durable by the one folder sync
  // that comes before the metadata rows naming it are written (see output::CsvAggregator).
  return base::Error();
}

}  // namespace ovel::capture
