/*
 * Checks that swappableWriter sends each write to whichever target it holds at the time, answers
 * an error once its target is null, and drops its hold on a target it swaps out.
 */
#include "logs/swappable_writer.h"

#include <gtest/gtest.h>

namespace ovel::logs {
namespace {

// Appends every line to text and always returns an empty Error, so any failure the tests see comes
// from the wrapper.
class StringWriter : public base::LogWriter {
 public:
  base::Error Write(std::string_view line) override {
    text += line;
    return base::Error();
  }
  std::string text;
};

TEST(SwappableWriterTest, WritesGoToTheCurrentTarget) {
  auto a = std::make_shared<StringWriter>();
  auto b = std::make_shared<StringWriter>();
  swappableWriter w(a);
  // An empty base::Error tests false, so EXPECT_FALSE means the write succeeded.
  EXPECT_FALSE(w.Write("one\n"));
  w.Swap(b);
  EXPECT_FALSE(w.Write("two\n"));
  EXPECT_EQ(a->text, "one\n");
  EXPECT_EQ(b->text, "two\n");
}

TEST(SwappableWriterTest, WithoutTargetAnswersWriterIsNil) {
  auto a = std::make_shared<StringWriter>();
  swappableWriter w(a);
  w.Swap(nullptr);
  base::Error err = w.Write("lost\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "writer is nil");
  EXPECT_EQ(a->text, "");
}

TEST(SwappableWriterTest, SwapReleasesTheOldTarget) {
  auto a = std::make_shared<StringWriter>();
  std::weak_ptr<StringWriter> weak = a;
  swappableWriter w(std::move(a));
  w.Swap(nullptr);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace ovel::logs
