#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/files.h"
#include "capture/buffer_pool.h"
#include "capture/log_recorder.h"
#include "capture/saver.h"
#include "support/temp_dir.h"

namespace ovel::capture {
namespace {

using namespace std::chrono_literals;

class CountingCsv final : public CsvAggregator {
 public:
  void AppendScreenshotMetadata(base::WallTime, std::string) override { ++rows; }
  void AppendUserAction(base::WallTime, std::string) override {}
  void Flush() override {}
  void Start() override {}
  void Stop() override {}
  std::atomic<int> rows{0};
};

TEST(SaverConcurrencyTest, WorkersSavingTheSameMillisecondNeverShareANameOrATemporary) {
  ::ovel::testing::TempDir dir;
  ASSERT_FALSE(base::MakeDirs(dir / "Screenshots", 0700));
  testing::LogRecorder log;
  TurboJPEGFrameEncoder encoder;
  CountingCsv csv;
  RGBABufferPool pool;
  ScreenshotSaver saver(SaverOptions{dir.Path(), 90}, log.Logger(), encoder, &csv);
  const base::WallTime sameMillisecond = base::WallTime(1709630102042ms);

  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < 5; ++i) {
          saveJob job;
          job.image = base::RgbaImage::Allocate(base::Rect{0, 0, 160 + 16 * w, 90}, &pool);
          job.image.Fill(job.image.Bounds(), 10, 20, static_cast<uint8_t>(50 * w));
          job.timestamp = sameMillisecond;
          job.metadataRow = "row";
          saver.handleSave(std::move(job));
        }
      });
    }
  }

  // Twenty frames of one millisecond: none replaces another, each takes the next free one.
  std::vector<std::string> expected;
  for (int ms = 42; ms < 62; ++ms) {
    expected.push_back("RedactedScreenshot_20240305T0915020" + std::to_string(ms) + "Z.jpeg");
  }
  EXPECT_EQ(dir.List("Screenshots"), expected);
  EXPECT_EQ(log.WithMessage("Screenshot saved").size(), 20u);
  EXPECT_EQ(csv.rows, 20);
  for (const std::string& name : expected) {
    auto bytes = base::ReadFile(dir / ("Screenshots/" + name));
    ASSERT_TRUE(bytes.ok()) << name;
    ASSERT_GE(bytes->size(), 4u);
    EXPECT_EQ(static_cast<uint8_t>((*bytes)[bytes->size() - 2]), 0xFF) << name;  // ends in EOI
    EXPECT_EQ(static_cast<uint8_t>((*bytes)[bytes->size() - 1]), 0xD9) << name;
  }
}

TEST(BufferPoolConcurrencyTest, BuffersMoveBetweenThreadsWithOneOwnerEach) {
  RGBABufferPool pool;
  std::atomic<int> corrupt{0};
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          auto img = base::RgbaImage::Allocate(base::Rect{0, 0, 32 + t, 32}, &pool);
          const auto mark = static_cast<uint8_t>(t * 50 + i % 50);
          img.Fill(img.Bounds(), mark, mark, mark, mark);
          std::this_thread::yield();
          const uint8_t* p = img.At(31, 31);
          if (p[0] != mark || p[3] != mark) ++corrupt;
        }
      });
    }
  }
  EXPECT_EQ(corrupt, 0);
  EXPECT_LE(pool.Pooled(), kMaxPooledBuffers);
}

}  // namespace
}  // namespace ovel::capture
