// The runs' counters and the status text made from them, without a service.

#include "gallery/run_counters.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace lumbrin {
namespace {

using Stage = RunSnapshot::Stage;

TEST(RunCounters, StagesFollowTheLatestWork) {
  RunCounters c;
  EXPECT_EQ(c.snapshot().stage, Stage::Idle);
  c.beginListing();
  c.dayListed();
  c.pictureListed();
  c.pictureListed();
  RunSnapshot s = c.snapshot();
  EXPECT_EQ(s.stage, Stage::Listing);
  EXPECT_EQ(s.daysListed, 1);
  EXPECT_EQ(s.picturesListed, 2);
  c.endListing();
  EXPECT_EQ(c.snapshot().stage, Stage::Listed);

  c.beginRun(2, 0);
  c.rowsSeen(2);
  c.pictureTaken();
  c.pictureTaken();
  c.endRun(true);  // every row handed out, two pictures still going
  s = c.snapshot();
  EXPECT_EQ(s.stage, Stage::Running);
  EXPECT_EQ(s.runsEnded, 0u);
  c.pictureEnded(true);
  c.pictureEnded(false);
  s = c.snapshot();
  EXPECT_EQ(s.stage, Stage::Finished);
  EXPECT_TRUE(s.runCompleted);
  EXPECT_EQ(s.runsEnded, 1u);
  EXPECT_EQ(s.picturesDone, 1);
  EXPECT_EQ(s.picturesFailed, 1);
  EXPECT_EQ(s.picturesTotal, 2);

  // A new listing after the run: listing, then listed again, counting afresh.
  c.beginListing();
  EXPECT_EQ(c.snapshot().picturesListed, 0);
  c.endListing();
  EXPECT_EQ(c.snapshot().stage, Stage::Listed);
}

TEST(RunCounters, AStoppedRunEndsOnceItsLastPictureHasAndIsNotCompleted) {
  RunCounters c;
  c.beginRun(2, 3);  // rows 0..2 were handed out by an earlier run
  c.rowsSeen(10);
  c.pictureTaken();
  c.endRun(false);
  EXPECT_EQ(c.snapshot().stage, Stage::Running);
  c.pictureEnded(true);
  const RunSnapshot s = c.snapshot();
  EXPECT_EQ(s.stage, Stage::Finished);
  EXPECT_FALSE(s.runCompleted);
  EXPECT_EQ(s.picturesTotal, 7);
  EXPECT_EQ(s.runsEnded, 1u);

  // The next run starts its counts afresh and ends on its own.
  c.beginRun(1, 10);
  c.rowsSeen(10);
  EXPECT_EQ(c.snapshot().picturesDone, 0);
  c.endRun(true);
  EXPECT_EQ(c.snapshot().runsEnded, 2u);
  EXPECT_TRUE(c.snapshot().runCompleted);
}

// Pictures ending on many threads while the loop ends: the run ends exactly
// once, after the last of them.
TEST(RunCounters, TheLastOfManyThreadsEndsTheRunExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    RunCounters c;
    c.beginRun(2, 0);
    for (int i = 0; i < 8; ++i) c.pictureTaken();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&c, i] { c.pictureEnded(i % 2 == 0); });
    c.endRun(true);
    for (auto& t : threads) t.join();
    const RunSnapshot s = c.snapshot();
    ASSERT_EQ(s.runsEnded, 1u);
    ASSERT_EQ(s.stage, Stage::Finished);
    ASSERT_EQ(s.picturesDone + s.picturesFailed, 8);
  }
}

TEST(RunStatus, TextOfEachStage) {
  RunSnapshot s;
  EXPECT_EQ(FormatRunStatus(s, 0), "Lumbrin");
  s.stage = Stage::Listing;
  s.daysListed = 3;
  s.picturesListed = 57;
  EXPECT_EQ(FormatRunStatus(s, 0), "Lumbrin - 正在获取：3 天，57 张图片");
  s.stage = Stage::Listed;
  EXPECT_EQ(FormatRunStatus(s, 0), "Lumbrin - 获取完毕：共 57 张图片");
  s.stage = Stage::Running;
  s.picturesDone = 10;
  s.picturesFailed = 2;
  s.picturesTotal = 57;
  s.bytes = 3 * 1024 * 1024;
  s.runStartMs = 1000;
  EXPECT_EQ(FormatRunStatus(s, 3000), "Lumbrin - 正在下载：12/57，失败 2，1.5 MB/s");
  s.stage = Stage::Finished;
  s.runCompleted = true;
  EXPECT_EQ(FormatRunStatus(s, 0), "Lumbrin - 完成：成功 10 张，失败 2 张");
  s.runCompleted = false;
  EXPECT_EQ(FormatRunStatus(s, 0), "Lumbrin - 已停止：成功 10 张，失败 2 张");
  EXPECT_EQ(FormatRunEnd(s, "/home/u/图片/Lumbrin"),
            "下载完成：成功 10 张，失败 2 张，文件保存在：/home/u/图片/Lumbrin");
  // A run that found every row handed out already.
  s.runCompleted = true;
  s.picturesDone = s.picturesFailed = 0;
  EXPECT_EQ(FormatRunStatus(s, 0), "Lumbrin - 完成：没有待下载的图片");
  EXPECT_EQ(FormatRunEnd(s, "/d"), "下载完成：没有待下载的图片，文件保存在：/d");
}

TEST(RunStatus, RateUnits) {
  const struct {
    double perSecond;
    const char* text;
  } cases[] = {{0, "0 B/s"},
               {-5, "0 B/s"},
               {512, "512 B/s"},
               {1536, "1.5 KB/s"},
               {150 * 1024, "150 KB/s"},
               {12.34 * 1024 * 1024, "12.3 MB/s"},
               {5.0 * 1024 * 1024 * 1024, "5.0 GB/s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatRate(c.perSecond), c.text) << c.perSecond;
}

}  // namespace
}  // namespace lumbrin
