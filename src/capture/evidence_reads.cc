#include "capture/evidence_reads.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace ovel::capture {
namespace {

// About ten seconds of reads at 100 a second; a frame's proof looks back a few hundred ms.
constexpr size_t kReadsKept = 1024;

}  // namespace

EvidenceSampler::EvidenceSampler(ReadFunc read, base::Clock& clock, base::Duration interval)
    : read_(std::move(read)), clock_(clock), interval_(interval) {
  if (interval_ > base::Duration::zero() && read_) {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  }
}

EvidenceSampler::~EvidenceSampler() {
  if (thread_.joinable()) {
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
  }
}

EvidenceSampler::Session::Session(EvidenceSampler* sampler) : sampler_(sampler) {
  if (!sampler_) return;
  {
    std::lock_guard lock(sampler_->mu_);
    ++sampler_->sessions_;
  }
  sampler_->wake_.notify_all();
}

EvidenceSampler::Session::~Session() {
  if (!sampler_) return;
  std::lock_guard lock(sampler_->mu_);
  --sampler_->sessions_;
}

void EvidenceSampler::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, stop, [&] { return sessions_ > 0; });
    if (stop.stop_requested()) return;
    lock.unlock();
    EvidenceRead r;
    r.covering = read_();
    r.at = clock_.Now();
    lock.lock();
    reads_.push_back(std::move(r));
    if (reads_.size() > kReadsKept) reads_.pop_front();
    // The next read after the interval, or at once when stopped.
    wake_.wait_for(lock, stop, interval_, [] { return false; });
    if (stop.stop_requested()) return;
  }
}

std::vector<EvidenceRead> EvidenceSampler::ReadsBetween(base::TimePoint from,
                                                        base::TimePoint to) const {
  std::lock_guard lock(mu_);
  std::vector<EvidenceRead> out;
  for (const EvidenceRead& r : reads_) {
    if (r.at >= from && r.at <= to) out.push_back(r);
  }
  return out;
}

std::vector<base::Rect> WhereReadsDiffer(const std::vector<EvidenceRead>& reads,
                                         const std::vector<windows::Window>& latest,
                                         const base::Rect& frame) {
  std::vector<base::Rect> out;
  auto add = [&](const base::Rect& r) {
    const base::Rect in = r.Intersect(frame);
    if (!in.Empty()) out.push_back(in);
  };
  std::unordered_map<uint32_t, size_t> latestAt;
  for (size_t i = 0; i < latest.size(); ++i) latestAt.emplace(latest[i].ID, i);
  for (const EvidenceRead& read : reads) {
    if (!read.covering) {
      add(frame);
      continue;
    }
    const std::vector<windows::Window>& seen = *read.covering;
    if (seen == latest) continue;
    // Windows in both reads, in each read's order: from the first that stands elsewhere in the
    // stacking, every one of them may cover the others differently.
    std::vector<size_t> common;  // indices into latest, in seen's order
    std::unordered_map<uint32_t, bool> inSeen;
    for (const windows::Window& w : seen) {
      inSeen.emplace(w.ID, true);
      auto it = latestAt.find(w.ID);
      if (it == latestAt.end()) {
        add(w.Bounds);  // came and went
        continue;
      }
      const windows::Window& now = latest[it->second];
      if (now.Bounds != w.Bounds || now.Interior != w.Interior) {
        add(w.Bounds);
        add(now.Bounds);
      }
      common.push_back(it->second);
    }
    for (const windows::Window& w : latest) {
      if (!inSeen.count(w.ID)) add(w.Bounds);  // not there at the read
    }
    // Stacking: `common` lists latest's indices in seen's order; where it stops rising, the
    // order differs.
    for (size_t i = 1; i < common.size(); ++i) {
      if (common[i] > common[i - 1]) continue;
      for (size_t j = i - 1; j < common.size(); ++j) add(latest[common[j]].Bounds);
      break;
    }
  }
  return out;
}

bool ReadsAreDense(const std::vector<EvidenceRead>& reads, base::TimePoint from,
                   base::TimePoint to, base::Duration maxGap) {
  std::vector<base::TimePoint> at = {from, to};
  for (const EvidenceRead& r : reads) {
    if (r.covering && r.at >= from && r.at <= to) at.push_back(r.at);
  }
  std::sort(at.begin(), at.end());
  for (size_t i = 1; i < at.size(); ++i) {
    if (at[i] - at[i - 1] > maxGap) return false;
  }
  return true;
}

}  // namespace ovel::capture
