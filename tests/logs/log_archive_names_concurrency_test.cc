// Archive names are stamped to the second, and the uploader deletes each archive once sent: a name
// must still never be given to a second log, by this run or a later one, or the service would get
// two different logs under one name.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/files.h"
#include "logs/log_rotator.h"
#include "support/text_log_writer.h"

namespace ovel::logs {
namespace {

namespace fs = std::filesystem;

class ArchiveNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = base::Log();
    base::SetLog(base::Logger(std::vector<base::LogOutput>{}));
    char tmpl[] = "/tmp/log_archive_names.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  void TearDown() override {
    base::SetLog(saved_);
    fs::remove_all(base_);
  }

  // One run of the agent's rotator: its start-up rotation, then Stop. Answers the archives made.
  std::vector<std::string> run() {
    const std::vector<std::string> before = archives();
    base::Chan<base::Error> rotations(4);
    LogRotatorOptions o;
    o.clock = &clock_;
    o.console = std::make_shared<::ovel::testing::TextLogWriter>();
    o.afterRotation = [&](const base::Error& err) { rotations.TrySend(err); };
    auto rotator = NewLogRotator(base_, "v1", std::move(o));
    rotator->Start();
    base::Log().Info("a line of this run");
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(),
                                                    base::SystemClock(), std::chrono::seconds(10));
    auto rotated = rotations.Recv(ctx);
    cancel();
    EXPECT_TRUE(rotated.has_value()) << "no rotation within 10 s";
    if (rotated) {
      EXPECT_FALSE(*rotated) << rotated->Message();
    }
    EXPECT_FALSE(rotator->Stop());
    std::vector<std::string> made;
    for (const std::string& a : archives()) {
      if (std::find(before.begin(), before.end(), a) == before.end()) made.push_back(a);
    }
    return made;
  }
  std::vector<std::string> archives() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base_ + "/Logs/Archive", ec)) {
      out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // What the uploader does with an archive it has sent.
  void upload(const std::vector<std::string>& names) {
    for (const std::string& n : names) fs::remove(base_ + "/Logs/Archive/" + n);
  }

  base::Logger saved_;
  std::string base_;
  base::ManualClock clock_;  // wall time starts at 2024-03-05T09:15:02Z and stays there
};

TEST_F(ArchiveNamesTest, RestartsWithinOneSecondNeverReuseANameEvenOnceItsArchiveIsGone) {
  std::vector<std::string> given;
  for (int restart = 0; restart < 4; ++restart) {
    std::vector<std::string> made = run();
    ASSERT_EQ(made.size(), 1u) << "restart " << restart;
    given.push_back(made[0]);
    upload(made);  // sent and deleted before the next start
  }
  EXPECT_EQ(given, (std::vector<std::string>{
                       "AppLog_20240305T091502Z.txt", "AppLog_20240305T091503Z.txt",
                       "AppLog_20240305T091504Z.txt", "AppLog_20240305T091505Z.txt"}));
}

TEST_F(ArchiveNamesTest, ANameIsTheCurrentSecondOnceTheClockHasPassedEveryNameGiven) {
  EXPECT_EQ(run(), std::vector<std::string>{"AppLog_20240305T091502Z.txt"});
  clock_.Advance(std::chrono::minutes(1));
  EXPECT_EQ(run(), std::vector<std::string>{"AppLog_20240305T091602Z.txt"});
}

}  // namespace
}  // namespace ovel::logs
