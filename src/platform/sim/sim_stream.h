// One simulated capture stream, as the product holds it: it records its outputs and hands every
// start, stop and output to the host that made it (the capture service, SimCapture), which paces
// its samples.
//
// Threads: any thread; samples reach each output on that output's queue. Its own lock guards the
// outputs; the host is called with it released.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace ovel::platform::sim {

class SimStream;

// What a stream needs of the service that made it.
class StreamHost {
 public:
  virtual ~StreamHost() = default;
  // Records an output added on a queue with label; fails when the service is told to refuse.
  virtual base::Error outputAdded(uint64_t id, const std::string& label) = 0;
  virtual void startStream(const std::shared_ptr<SimStream>& s, CompletionHandler completion) = 0;
  virtual void stopStream(const std::shared_ptr<SimStream>& s, CompletionHandler completion) = 0;
  virtual void streamReleased(uint64_t id) = 0;
};

class SimStream final : public Stream, public std::enable_shared_from_this<SimStream> {
 public:
  SimStream(std::weak_ptr<StreamHost> sim, uint64_t id, ContentFilter filter,
            StreamConfiguration config, std::weak_ptr<StreamDelegate> delegate)
      : sim_(std::move(sim)), id_(id), filter_(std::move(filter)), config_(std::move(config)),
        delegate_(std::move(delegate)) {}
  ~SimStream() override {
    if (auto sim = sim_.lock()) sim->streamReleased(id_);
  }

  base::Error AddStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                              std::shared_ptr<DispatchQueue> queue) override {
    auto sim = sim_.lock();
    if (!sim || !output || !queue) return base::Error::New("The stream output could not be added");
    if (base::Error err = sim->outputAdded(id_, queue->Label())) return err;
    std::lock_guard lock(mu_);
    outputs_.push_back(Output{std::move(output), type, std::move(queue)});
    return {};
  }

  void StartCapture(CompletionHandler completion) override {
    if (auto sim = sim_.lock()) sim->startStream(shared_from_this(), std::move(completion));
  }
  void StopCapture(CompletionHandler completion) override {
    if (auto sim = sim_.lock()) sim->stopStream(shared_from_this(), std::move(completion));
  }

  // Hands sample to every output of type, each on its own queue.
  void deliver(const std::shared_ptr<const SampleBuffer>& sample, StreamOutputType type) {
    std::vector<Output> outs;
    {
      std::lock_guard lock(mu_);
      outs = outputs_;
    }
    for (auto& o : outs) {
      if (o.type != type) continue;
      o.queue->Async([self = shared_from_this(), out = o.output, sample, type] {
        out->DidOutputSampleBuffer(*self, sample, type);
      });
    }
  }

  void stoppedWithError(const std::string& message) {
    if (auto d = delegate_.lock()) d->DidStopWithError(*this, base::Error::New(message));
  }

  uint64_t id() const { return id_; }
  const ContentFilter& filter() const { return filter_; }
  const StreamConfiguration& config() const { return config_; }

 private:
  struct Output {
    std::shared_ptr<StreamOutput> output;
    StreamOutputType type;
    std::shared_ptr<DispatchQueue> queue;
  };
  std::weak_ptr<StreamHost> sim_;
  const uint64_t id_;
  const ContentFilter filter_;
  const StreamConfiguration config_;
  std::weak_ptr<StreamDelegate> delegate_;
  std::mutex mu_;
  std::vector<Output> outputs_;  // guarded by mu_
};

}  // namespace ovel::platform::sim
