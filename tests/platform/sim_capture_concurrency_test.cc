// Shareable content and streams of the simulated capture service arrive on real threads, as on
// the real system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "sim_concurrency_fixture.h"

namespace ovel::platform::sim {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// One answer from GetShareableContent, filled inside the callback so the test thread can inspect
// it after WaitForSize: the content, the error message, the calling thread's id and whether that
// thread was the main one.
struct ContentAnswer {
  std::shared_ptr<const ShareableContent> content;
  std::string error;
  std::thread::id thread;
  bool on_main;
};

// DeskScene has displays 1 and 2 and the single editor window 101, so the answer must list exactly
// those, arrive on neither the test thread nor the main thread, and leave no request outstanding.
TEST_F(SimConcurrencyTest, ShareableContentArrivesOnAPlatformThreadAndAgreesWithTheScene) {
  Inbox<ContentAnswer> inbox;
  p_.screen_capture->GetShareableContent([&](auto content, const base::Error& err) {
    inbox.Put({content, err.Message(), std::this_thread::get_id(), p_.dispatch->IsMainThread()});
  });
  ASSERT_TRUE(inbox.WaitForSize(1));
  ContentAnswer a = inbox.Items()[0];
  // The request is made on the test thread, so a different id shows the callback was not run
  // inline but on a platform thread.
  EXPECT_NE(a.thread, std::this_thread::get_id());
  EXPECT_FALSE(a.on_main);
  ASSERT_TRUE(a.content);
  ASSERT_EQ(a.content->Displays.size(), 2u);
  EXPECT_EQ(a.content->Displays[1].DisplayId, 2u);
  // Display 2 sits to the right of display 1, whose width is 1440 points, so its frame starts at x
  // 1440.
  EXPECT_EQ(a.content->Displays[1].Frame, (RectD{1440, 0, 1920, 1080}));
  ASSERT_EQ(a.content->Windows.size(), 1u);
  EXPECT_EQ(a.content->Windows[0].WindowId, 101u);
  EXPECT_EQ(sim_.OutstandingContentRequests(), 0u);
}

// Five asks, one per behaviour, each changing a single setting; every answer becomes either
// "content" or the error message, so the inbox reads as a log of outcomes in ask order.
TEST_F(SimConcurrencyTest, ShareableContentFailuresLateAndNeverAnswers) {
  Inbox<std::string> inbox;
  auto ask = [&] {
    p_.screen_capture->GetShareableContent([&](auto content, const base::Error& err) {
      inbox.Put(content ? "content" : err.Message());
    });
  };
  // Failing answers every request with the given message and no content.
  sim_.SetShareableContentBehavior(AsyncBehavior::Failing("boom"));
  ask();
  ASSERT_TRUE(inbox.WaitForSize(1));

  sim_.SetShareableContentBehavior(AsyncBehavior::Immediate());
  // With an immediate answer but screen recording revoked, the request fails with the permission
  // message; the permission is granted again afterwards so the later asks can return content.
  sim_.SetPermission(Permission::kScreenRecording, false);
  ask();
  ASSERT_TRUE(inbox.WaitForSize(2));
  sim_.SetPermission(Permission::kScreenRecording, true);

  sim_.SetShareableContentBehavior(AsyncBehavior::Delayed(3s));
  ask();
  // The delayed answer is driven only by the manual clock: at 2999 ms the request is still
  // pending, and the last 1 ms reaches the 3 s delay and releases it.
  EXPECT_EQ(sim_.OutstandingContentRequests(), 1u);
  clock_.Advance(2999ms);
  EXPECT_EQ(sim_.OutstandingContentRequests(), 1u);
  clock_.Advance(1ms);
  ASSERT_TRUE(inbox.WaitForSize(3));

  // Held parks the request until ReleaseHeldContentRequests, which returns how many it let go,
  // here 1.
  sim_.SetShareableContentBehavior(AsyncBehavior::Held());
  ask();
  EXPECT_EQ(sim_.OutstandingContentRequests(), 1u);
  EXPECT_EQ(sim_.ReleaseHeldContentRequests(), 1u);
  ASSERT_TRUE(inbox.WaitForSize(4));

  // Never leaves the request pending for good, so the total count is 5 while the inbox holds only
  // 4 answers.
  sim_.SetShareableContentBehavior(AsyncBehavior::Never());
  ask();
  EXPECT_EQ(sim_.OutstandingContentRequests(), 1u);
  EXPECT_EQ(sim_.ContentRequestCount(), 5u);
  // The order is fixed because each earlier ask waited for its answer before the next one was
  // made.
  EXPECT_THAT(inbox.Items(),
              ElementsAre("boom", "The user declined TCCs for application, window, display capture",
                          "content", "content"));
}

// Once frozen, shareable content keeps the old two-display snapshot while DisplayBounds already
// reflects the new single 2880 by 1800 display; only after unfreezing does content report one
// display, giving 2 and then 1.
TEST_F(SimConcurrencyTest, FrozenContentLagsBehindTheDisplayList) {
  sim_.FreezeShareableContent();
  sim_.SetDisplays({SceneDisplay{1, RectD{0, 0, 2880, 1800}, std::nullopt}});
  EXPECT_EQ(p_.displays->DisplayBounds(1), (RectD{0, 0, 2880, 1800}));
  Inbox<size_t> displays;
  auto ask = [&] {
    p_.screen_capture->GetShareableContent(
        [&](auto content, const base::Error&) { displays.Put(content->Displays.size()); });
  };
  ask();
  ASSERT_TRUE(displays.WaitForSize(1));
  sim_.UnfreezeShareableContent();
  ask();
  ASSERT_TRUE(displays.WaitForSize(2));
  EXPECT_THAT(displays.Items(), ElementsAre(2u, 1u));
}

// A stream output that records each screen frame's first pixel and where it ran.
class RecordingOutput : public StreamOutput {
 public:
  // The queue is kept so each callback can check that it runs on the queue the output was added
  // with.
  explicit RecordingOutput(std::shared_ptr<DispatchQueue> queue) : queue_(std::move(queue)) {}
  // Idle samples record only their display time; every other sample becomes a Frame holding the
  // probe pixel, the width, validity, any lock error, the image identity and the display time.
  void DidOutputSampleBuffer(Stream&, std::shared_ptr<const SampleBuffer> sample,
                             StreamOutputType type) override {
    // Idle samples carry no pixels, so return before touching the image buffer.
    if (sample->Status() == FrameStatus::kIdle) {
      idle.Put(*sample->DisplayTime());
      return;
    }
    Frame f;
    f.image = sample->GetImageBuffer().get();
    f.displayed = sample->DisplayTime();
    f.on_queue = queue_->IsCurrent();
    f.type = type;
    // A frame counts as valid only if the buffer is valid, its data is ready and it holds exactly
    // one sample; crafted samples can fail any of these.
    f.valid = sample->IsValid() && sample->DataIsReady() && sample->GetNumSamples() == 1;
    if (auto image = sample->GetImageBuffer()) {
      // Pixels may be read only after a successful lock; the message is empty on success, and on
      // failure bgra and width stay empty so the failure is visible in the Frame.
      f.lock_error = image->LockBaseAddress(kPixelBufferLockReadOnly).Message();
      if (f.lock_error.empty()) {
        // Probe at row 100, column 150, with 4 bytes per BGRA pixel and rows stepped by
        // BytesPerRow because rows can be padded; in a 1440 by 900 frame of display 1 that is
        // point (150, 100), inside the editor's frame {100, 80, 800, 600}.
        const uint8_t* px = image->BaseAddress() + 100 * image->BytesPerRow() + 150 * 4;
        f.bgra = {px[0], px[1], px[2], px[3]};
        f.width = image->Width();
        image->UnlockBaseAddress(kPixelBufferLockReadOnly);
      }
    }
    frames.Put(f);
  }
  struct Frame {
    bool on_queue = false;
    StreamOutputType type = StreamOutputType::kScreen;
    bool valid = false;
    std::string lock_error;
    std::vector<uint8_t> bgra;
    size_t width = 0;
    const PixelBuffer* image = nullptr;  // identity only: which painting it carries
    std::optional<base::TimePoint> displayed;
  };
  Inbox<Frame> frames;
  Inbox<base::TimePoint> idle;  // display times of idle samples

 private:
  std::shared_ptr<DispatchQueue> queue_;
};

// Collects the message of each error the stream reports when it stops on its own.
class RecordingDelegate : public StreamDelegate {
 public:
  void DidStopWithError(Stream&, const base::Error& error) override { errors.Put(error.Message()); }
  Inbox<std::string> errors;
};

// Result of one StartCapture completion: its error message and whether it ran on the main thread.
struct Completion {
  std::string error;
  bool on_main;
};

class StreamTest : public SimConcurrencyTest {
 protected:
  // Each call replaces queue_, output_ and delegate_, so after making a second stream the test
  // sees only that stream's frames and errors.
  std::shared_ptr<Stream> makeStream(DisplayID display = 1) {
    StreamConfiguration c;
    c.Width = 1440;
    c.Height = 900;
    // 1'000'000'000 / 30 truncates to 33'333'333 ns, one sample about every 33.3 ms.
    c.MinimumFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 30);
    queue_ = p_.dispatch->CreateSerialQueue("run.ovel.capture");
    output_ = std::make_shared<RecordingOutput>(queue_);
    delegate_ = std::make_shared<RecordingDelegate>();
    auto stream = p_.screen_capture->CreateStream(
        ContentFilter::DisplayExcludingWindows(ShareableDisplay{display, {}, 0, 0}), c, delegate_);
    // AddStreamOutput yields a falsy result on success; AddingAnOutputCanFail shows it is truthy
    // when the add fails.
    EXPECT_FALSE(stream->AddStreamOutput(output_, StreamOutputType::kScreen, queue_));
    return stream;
  }
  void start(Stream& s) {
    // Each completion is appended to starts_, so tests count starts by waiting for starts_ to
    // reach a size.
    s.StartCapture([&](const base::Error& e) { starts_.Put({e.Message(), p_.dispatch->IsMainThread()}); });
  }

  std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<RecordingOutput> output_;
  std::shared_ptr<RecordingDelegate> delegate_;
  Inbox<Completion> starts_;
};

TEST_F(StreamTest, StartedStreamDeliversBgraFramesOnItsQueueWhenTheSceneChanges) {
  auto stream = makeStream();
  EXPECT_EQ(sim_.RunningStreamCount(), 0u);
  start(*stream);
  ASSERT_TRUE(starts_.WaitForSize(1));
  EXPECT_EQ(starts_.Items()[0].error, "");
  EXPECT_FALSE(starts_.Items()[0].on_main);
  EXPECT_EQ(sim_.RunningStreamCount(), 1u);

  // Starting paints one frame of the current screen without any clock advance.
  ASSERT_TRUE(output_->frames.WaitForSize(1));  // one frame after the start
  auto first = output_->frames.Items()[0];
  EXPECT_TRUE(first.on_queue);
  EXPECT_TRUE(first.valid);
  EXPECT_EQ(first.width, 1440u);
  // The editor's fill {30, 160, 60} in RGB is stored as B, G, R, A.
  EXPECT_THAT(first.bgra, ElementsAre(60, 160, 30, 255));  // the editor, in B, G, R, A order

  // Shrinking the editor to {600, 500, 100, 100} uncovers the probe point (150, 100), so display
  // 1's pixels change and a frame is sent showing the background there.
  sim_.MoveWindow(101, RectD{600, 500, 100, 100});
  ASSERT_TRUE(output_->frames.WaitForSize(2));
  EXPECT_THAT(output_->frames.Items()[1].bgra, ElementsAre(52, 44, 40, 255));  // background

  Inbox<std::string> stops;
  stream->StopCapture([&](const base::Error& e) { stops.Put(e.Message()); });
  ASSERT_TRUE(stops.WaitForSize(1));
  EXPECT_EQ(stops.Items()[0], "");
  EXPECT_EQ(sim_.RunningStreamCount(), 0u);
  uint64_t delivered = sim_.Streams()[0].FramesDelivered;
  // Moving the editor back would change the pixels, yet a stopped stream must not count a frame
  // for it.
  sim_.MoveWindow(101, RectD{0, 0, 100, 100});
  EXPECT_EQ(sim_.Streams()[0].FramesDelivered, delivered);  // no frames once stopped

  // The record of the stream keeps its configuration, filter, output queue labels and start and
  // stop requests for inspection after the run.
  StreamRecord rec = sim_.Streams()[0];
  EXPECT_EQ(rec.Configuration.Width, 1440u);
  EXPECT_EQ(rec.Filter.Display.DisplayId, 1u);
  EXPECT_THAT(rec.OutputQueueLabels, ElementsAre("run.ovel.capture"));
  EXPECT_EQ(rec.StartRequests, 1);
  EXPECT_EQ(rec.StopRequests, 1);
}

TEST_F(StreamTest, NoFramesWhileAsleep) {
  auto stream = makeStream();
  start(*stream);
  ASSERT_TRUE(output_->frames.WaitForSize(1));
  // While asleep a scene change sends nothing; waking alone, with no clock advance, sends the next
  // frame.
  sim_.Sleep();
  sim_.MoveWindow(101, RectD{0, 0, 100, 100});
  EXPECT_EQ(sim_.Streams()[0].FramesDelivered, 1u);
  sim_.Wake();
  ASSERT_TRUE(output_->frames.WaitForSize(2));
}

// A capture service that lags the screen: frames come frame_delay_ms after their cause, show the
// screen of that moment, and only to the run of the stream they were painted for.
class LaggingStreamTest : public StreamTest {
 protected:
  // DeskScene with each frame delivered 300 ms after its cause.
  static Scene laggingScene() {
    Scene s = DeskScene();
    s.FrameDelayMs = 300;
    return s;
  }
  // A second desktop on the fixture's clock; SetUp points p_ at it, so makeStream and start work
  // on the lagging desktop while sim_ stays idle.
  SimDesktop lagging_{laggingScene(), SimDesktop::Options{&clock_}};
  void SetUp() override { p_ = lagging_.GetPlatform(); }
  // Waits until n complete frames were made, delivered or due (a start paints on a platform
  // thread).
  bool due(uint64_t n) {
    // Polls the real steady clock every 1 ms up to kLimit, since painting happens on a platform
    // thread; the test then advances the manual clock against frames already scheduled.
    for (auto until = std::chrono::steady_clock::now() + kLimit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms)) {
      // FramesSent counts painted frames whether or not delivered, unlike FramesDelivered; the
      // test is for equality, so a count past n keeps polling until the limit.
      if (lagging_.Streams()[0].FramesSent == n) return true;
    }
    return false;
  }
};

TEST_F(LaggingStreamTest, FramesComeTheDelayAfterTheirCauseAndOnlyToTheRunTheyBelongTo) {
  auto stream = makeStream();
  start(*stream);
  ASSERT_TRUE(due(1));
  // The start's frame is due 300 ms after the start: none at 299 ms, one at 300 ms.
  clock_.Advance(299ms);
  EXPECT_EQ(lagging_.Streams()[0].FramesDelivered, 0u) << "not before the delay";
  clock_.Advance(1ms);
  ASSERT_TRUE(output_->frames.WaitForSize(1));
  EXPECT_THAT(output_->frames.Items()[0].bgra, ElementsAre(60, 160, 30, 255));

  // The frame of a move shows the screen after the move, 300 ms later.
  lagging_.MoveWindow(101, RectD{600, 500, 100, 100});
  clock_.Advance(100ms);
  lagging_.MoveWindow(101, RectD{100, 80, 800, 600});
  clock_.Advance(200ms);
  ASSERT_TRUE(output_->frames.WaitForSize(2));
  EXPECT_THAT(output_->frames.Items()[1].bgra, ElementsAre(52, 44, 40, 255));
  clock_.Advance(100ms);
  ASSERT_TRUE(output_->frames.WaitForSize(3));
  EXPECT_THAT(output_->frames.Items()[2].bgra, ElementsAre(60, 160, 30, 255));

  // A frame painted before a stop is not delivered after it, nor after the next start.
  lagging_.MoveWindow(101, RectD{600, 500, 100, 100});
  Inbox<std::string> stops;
  stream->StopCapture([&](const base::Error& e) { stops.Put(e.Message()); });
  ASSERT_TRUE(stops.WaitForSize(1));
  start(*stream);
  ASSERT_TRUE(due(5));
  clock_.Advance(300ms);
  ASSERT_TRUE(output_->frames.WaitForSize(4));
  EXPECT_THAT(output_->frames.Items()[3].bgra, ElementsAre(52, 44, 40, 255)) << "painted at start";
  lagging_.MoveWindow(101, RectD{100, 80, 800, 600});
  clock_.Advance(300ms);
  ASSERT_TRUE(output_->frames.WaitForSize(5));
  // Delivered frames are the three before the stop, the restart's frame and the move after it,
  // five in all; the frame of the old run never arrives.
  EXPECT_EQ(lagging_.Streams()[0].FramesDelivered, 5u) << "the frame of the old run was dropped";
  EXPECT_THAT(output_->frames.Items()[4].bgra, ElementsAre(60, 160, 30, 255));

  // Nothing while asleep, even a frame that was due before the sleep.
  lagging_.MoveWindow(101, RectD{600, 500, 100, 100});
  lagging_.Sleep();
  clock_.Advance(300ms);
  EXPECT_EQ(lagging_.Streams()[0].FramesDelivered, 5u);
  lagging_.Wake();
  clock_.Advance(300ms);
  ASSERT_TRUE(output_->frames.WaitForSize(6));
}

// A running stream sends one sample per minimum frame interval: complete frames for changes,
// idle samples without pixels in between, every one with its display time.
TEST_F(StreamTest, SamplesComeEveryIntervalIdleUnlessSomethingChanged) {
  auto stream = makeStream();
  // The clock has not moved when the start paints, so the first frame's display time is exactly
  // t0.
  const base::TimePoint t0 = clock_.Now();
  start(*stream);
  ASSERT_TRUE(output_->frames.WaitForSize(1));
  EXPECT_EQ(output_->frames.Items()[0].displayed, t0);
  const base::Duration interval = std::chrono::nanoseconds(1'000'000'000 / 30);
  // Three intervals give exactly three idle samples, stamped t0 plus one, two and three intervals.
  clock_.Advance(interval * 3);
  ASSERT_TRUE(output_->idle.WaitForSize(3));
  EXPECT_THAT(output_->idle.Items(), ElementsAre(t0 + interval, t0 + 2 * interval, t0 + 3 * interval));
  EXPECT_EQ(sim_.Streams()[0].IdleSamplesDelivered, 3u);

  // A change sends its frame at once; a change that alters no pixel of the stream sends none.
  sim_.MoveWindow(101, RectD{600, 500, 100, 100});
  ASSERT_TRUE(output_->frames.WaitForSize(2));
  EXPECT_EQ(output_->frames.Items()[1].displayed, t0 + 3 * interval);
  // The title change alters no pixel and sends nothing; moving the window to x 1450, onto display
  // 2, empties its area on display 1 and sends the third frame; the following interval adds a
  // fourth idle sample.
  sim_.SetWindowTitle(101, "Other.txt");
  sim_.MoveWindow(101, RectD{1440 + 10, 10, 100, 100});  // onto the other display
  clock_.Advance(interval);
  ASSERT_TRUE(output_->idle.WaitForSize(4));
  EXPECT_EQ(output_->frames.Items().size(), 3u) << "the move off the display changed its pixels";
  EXPECT_EQ(sim_.Streams()[0].FramesDelivered, 3u);
}

// A `changing` window (a playing video) makes every sample of a stream showing it complete, with
// the same painted pixels: nothing is painted again.
TEST_F(StreamTest, AChangingWindowMakesEverySampleCompleteWithoutRepainting) {
  // The window is marked changing before the stream starts, so every sample from the first is
  // complete.
  sim_.UpdateWindow(101, [](SceneWindow& w) { w.Changing = true; });
  auto stream = makeStream();
  start(*stream);
  ASSERT_TRUE(output_->frames.WaitForSize(1));
  // 100 ms covers three ticks, since 3 × 33'333'333 ns is under 100 ms, which with the start's
  // frame makes four frames.
  clock_.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(output_->frames.WaitForSize(4));
  const auto frames = output_->frames.Items();
  for (const auto& f : frames) {
    EXPECT_EQ(f.image, frames[0].image) << "the painted frame is sent again";
    EXPECT_THAT(f.bgra, ElementsAre(60, 160, 30, 255));
  }
  EXPECT_EQ(output_->idle.Items().size(), 0u);

  // Off this display, the window no longer makes this stream's samples complete.
  sim_.MoveWindow(101, RectD{1440 + 10, 10, 100, 100});
  ASSERT_TRUE(output_->frames.WaitForSize(5));
  clock_.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(output_->idle.WaitForSize(3));
  EXPECT_EQ(output_->frames.Items().size(), 5u);
}

// Display times follow the cause, not the delivery: the start's frame, stamped t0, arrives at 300
// ms, and the move made at 100 ms arrives at 400 ms stamped t0 + 100 ms.
TEST_F(LaggingStreamTest, TheDelayHoldsBackDeliveryNeverTheDisplayTime) {
  auto stream = makeStream();
  const base::TimePoint t0 = clock_.Now();
  start(*stream);
  ASSERT_TRUE(due(1));
  clock_.Advance(100ms);
  lagging_.MoveWindow(101, RectD{600, 500, 100, 100});
  clock_.Advance(200ms);
  ASSERT_TRUE(output_->frames.WaitForSize(1));
  EXPECT_EQ(output_->frames.Items()[0].displayed, t0);
  // Idle samples are delayed too: the tick at about 33.3 ms is only delivered at about 333.3 ms.
  EXPECT_TRUE(output_->idle.Items().empty()) << "the first idle sample is due at 333 ms";
  clock_.Advance(100ms);
  ASSERT_TRUE(output_->frames.WaitForSize(2));
  EXPECT_EQ(output_->frames.Items()[1].displayed, t0 + 100ms);
  // By 400 ms the idle samples of the ticks at about 33.3 and 66.7 ms are due, and the first keeps
  // its display time of one interval.
  ASSERT_TRUE(output_->idle.WaitForSize(2));
  EXPECT_EQ(output_->idle.Items()[0], t0 + std::chrono::nanoseconds(1'000'000'000 / 30));
}

// A failed start leaves no running stream; a held start completes only when released, reporting
// success; a third start on the stream now running fails and the count stays at one.
TEST_F(StreamTest, StartFailuresAndHeldCompletions) {
  auto stream = makeStream();
  sim_.SetStartCaptureBehavior(AsyncBehavior::Failing("Start failed"));
  start(*stream);
  ASSERT_TRUE(starts_.WaitForSize(1));
  EXPECT_EQ(starts_.Items()[0].error, "Start failed");
  EXPECT_EQ(sim_.RunningStreamCount(), 0u);

  sim_.SetStartCaptureBehavior(AsyncBehavior::Held());
  start(*stream);
  EXPECT_EQ(starts_.Size(), 1u);
  EXPECT_EQ(sim_.ReleaseHeldStreamCompletions(), 1u);
  ASSERT_TRUE(starts_.WaitForSize(2));
  EXPECT_EQ(starts_.Items()[1].error, "");

  sim_.SetStartCaptureBehavior(AsyncBehavior::Immediate());
  start(*stream);  // already capturing
  ASSERT_TRUE(starts_.WaitForSize(3));
  EXPECT_EQ(starts_.Items()[2].error, "The stream is already capturing");
  EXPECT_EQ(sim_.RunningStreamCount(), 1u);
}

// With output adds set to fail, the add returns a truthy error, the failure is counted and no
// queue label is recorded.
TEST_F(StreamTest, AddingAnOutputCanFail) {
  sim_.SetAddStreamOutputFails(true);
  auto stream = p_.screen_capture->CreateStream(
      ContentFilter::DisplayExcludingWindows(ShareableDisplay{1, {}, 0, 0}), StreamConfiguration{}, nullptr);
  auto queue = p_.dispatch->CreateSerialQueue("q");
  EXPECT_TRUE(stream->AddStreamOutput(std::make_shared<RecordingOutput>(queue), StreamOutputType::kScreen, queue));
  EXPECT_EQ(sim_.Streams()[0].FailedAddOutputs, 1);
  EXPECT_TRUE(sim_.Streams()[0].OutputQueueLabels.empty());
}

// The stream on display 2 ends through its delegate when display 2 leaves the display list; a
// fresh stream on display 1 then ends when screen recording is revoked.
TEST_F(StreamTest, SystemStopsStreamsOfARemovedDisplayAndOnRevokedPermission) {
  auto stream = makeStream(2);
  start(*stream);
  ASSERT_TRUE(starts_.WaitForSize(1));
  sim_.SetDisplays({SceneDisplay{1, RectD{0, 0, 1440, 900}, std::nullopt}});
  ASSERT_TRUE(delegate_->errors.WaitForSize(1));
  EXPECT_EQ(sim_.RunningStreamCount(), 0u);

  auto other = makeStream(1);
  start(*other);
  ASSERT_TRUE(starts_.WaitForSize(2));
  sim_.SetPermission(Permission::kScreenRecording, false);
  // makeStream gave the second stream a new delegate, so one error is awaited again.
  ASSERT_TRUE(delegate_->errors.WaitForSize(1));
  EXPECT_EQ(sim_.RunningStreamCount(), 0u);
}

// A display can fail after its frames came: its running stream ends with an error, later starts
// of it fail, and the other display's stream runs on.
TEST_F(StreamTest, AFailedDisplayEndsItsRunningStreamAndLaterStartsFail) {
  // output_ and delegate_ end up belonging to the display 2 stream made second, so the frame and
  // error waits below concern only that stream.
  auto other = makeStream(1);
  start(*other);
  ASSERT_TRUE(starts_.WaitForSize(1));
  auto stream = makeStream(2);
  start(*stream);
  ASSERT_TRUE(starts_.WaitForSize(2));
  ASSERT_TRUE(output_->frames.WaitForSize(1)) << "a frame before the failure";
  sim_.FailDisplayCapture(2);
  ASSERT_TRUE(delegate_->errors.WaitForSize(1));
  EXPECT_EQ(delegate_->errors.Items()[0], "The display could not be captured");
  EXPECT_EQ(sim_.RunningStreamCount(), 1u) << "the other display's stream runs on";
  start(*stream);
  ASSERT_TRUE(starts_.WaitForSize(3));
  EXPECT_EQ(starts_.Items()[2].error, "The display could not be captured");
}

// The stream is never started: DeliverSample hands crafted buffers straight to its output by
// stream id.
TEST_F(StreamTest, CraftedSamplesAndPixelBufferFaultsReachTheOutput) {
  auto stream = makeStream();
  uint64_t id = sim_.Streams()[0].Id;
  auto image = PixelBuffer::Create(200, 200, 1024);
  // The image refuses to lock, so its Frame carries the lock error and no pixels.
  image->SetLockFails(true);
  sim_.DeliverSample(id, SampleBuffer::Create({true, false, 1, image}));
  sim_.DeliverSample(id, SampleBuffer::Create({true, true, 2, nullptr}), StreamOutputType::kScreen);
  ASSERT_TRUE(output_->frames.WaitForSize(2));
  auto frames = output_->frames.Items();
  // Order across a concurrent queue is not fixed: look for each.
  bool saw_lock_failure = false, saw_two_samples = false;
  for (auto& f : frames) {
    saw_lock_failure |= f.lock_error == "pixel buffer lock failed";
    // The second buffer has no image, so it shows up as an invalid frame with neither lock error
    // nor pixels.
    saw_two_samples |= !f.valid && f.lock_error.empty() && f.bgra.empty();
  }
  EXPECT_TRUE(saw_lock_failure);
  EXPECT_TRUE(saw_two_samples);

  // A lock hook holds the copy of a painted frame open until the test lets it go.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  Inbox<int> entered;
  sim_.SetPixelBufferLockHook([&] {
    entered.Put(1);
    std::unique_lock lock(gate_mu);
    // The predicate wait returns at once if open was set before the wait began, and ignores
    // spurious wakeups.
    gate_cv.wait(lock, [&] { return open; });
  });
  start(*stream);
  ASSERT_TRUE(entered.WaitForSize(1));
  EXPECT_EQ(output_->frames.Size(), 2u);  // the copy is still open
  {
    std::lock_guard lock(gate_mu);
    // open is set under the same mutex the hook waits on, then every waiter is woken so the
    // blocked copy finishes and the third frame arrives.
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(output_->frames.WaitForSize(3));
}

}  // namespace
}  // namespace ovel::platform::sim
