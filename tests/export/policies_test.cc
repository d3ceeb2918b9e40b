// The policies that decide by time (throttle, retries, outages), driven by a manual clock: waits end when the
// test moves the clock, never by sleeping.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "export/outage_watch.h"
#include "export/retry.h"
#include "export/throttle.h"
#include "support/manual_clock.h"

namespace lumbrin::test {
namespace {

using namespace std::chrono_literals;
using exporter::OutagePolicy;
using exporter::OutageWatch;
using exporter::Throttle;

// Answers that throttle, and answers that do not, move the number of
// pictures in flight: halved at most once per pause, grown back by one
// after as many successes as it allows, never above the jobs.
TEST(Throttle, HalvesUnderThrottlingAndGrowsBack) {
  struct Step {
    const char* what;
    std::chrono::milliseconds advance;  // before the step
    int throttledPauseMs;               // >= 0: a throttled answer with this pause
    int answers;                        // then this many answers that were not throttled
    int limit;                          // after the step
  };
  const Step steps[] = {
      {"throttled", 0ms, 2000, 0, 4},
      {"again within the pause: once per pause", 500ms, 2000, 0, 4},
      {"after the pause", 2000ms, 0, 0, 2},
      {"within a second of the last halving", 100ms, 0, 0, 2},
      {"a second later", 1000ms, 0, 0, 1},
      {"never below one", 1000ms, 0, 0, 1},
      {"one answer grows it back by one", 0ms, -1, 1, 2},
      {"then two answers", 0ms, -1, 2, 3},
      {"not before as many as it allows", 0ms, -1, 2, 3},
      {"back to the jobs", 0ms, -1, 1 + 4 + 5 + 6 + 7, 8},
      {"and no further", 0ms, -1, 100, 8},
      {"a throttled answer resets the count", 3000ms, 0, 3, 4},
  };
  ManualClock clock;
  Throttle throttle(8, 0, clock);
  EXPECT_EQ(throttle.limit(), 8);
  for (const Step& step : steps) {
    clock.advance(step.advance);
    if (step.throttledPauseMs >= 0) throttle.throttled(std::chrono::milliseconds(step.throttledPauseMs));
    for (int i = 0; i < step.answers; ++i) throttle.answered();
    EXPECT_EQ(throttle.limit(), step.limit) << step.what;
  }
}

// Requests wait out a pause and the rate cap on the clock; a cancelled
// token ends the wait.
TEST(Throttle, RequestsWaitForThePauseAndTheRateCap) {
  ManualClock clock;
  Throttle throttle(4, 2, clock);  // two requests a second
  CancelToken stop;
  ASSERT_TRUE(throttle.admitRequest(&stop));  // the first goes at once
  std::atomic<int> admitted{0};
  std::thread second([&] { admitted += throttle.admitRequest(&stop) ? 1 : 0; });
  ASSERT_TRUE(clock.awaitWaiting(1));
  clock.advance(499ms);
  EXPECT_EQ(admitted.load(), 0) << "the cap spaces requests half a second apart";
  clock.advance(1ms);
  second.join();
  EXPECT_EQ(admitted.load(), 1);

  throttle.throttled(10s);
  std::thread paused([&] { admitted += throttle.admitRequest(&stop) ? 1 : 0; });
  ASSERT_TRUE(clock.awaitWaiting(1));
  clock.advance(9s);
  EXPECT_EQ(admitted.load(), 1) << "nothing goes out during the pause";
  stop.cancel();
  paused.join();
  EXPECT_EQ(admitted.load(), 1) << "a cancelled wait admits nothing";
}

TEST(Throttle, SlotsFollowTheLimit) {
  ManualClock clock;
  Throttle throttle(2, 0, clock);
  CancelToken stop;
  ASSERT_TRUE(throttle.acquireSlot(&stop));
  ASSERT_TRUE(throttle.acquireSlot(&stop));
  std::atomic<bool> third{false};
  std::thread waiting([&] { third = throttle.acquireSlot(&stop); });
  ASSERT_TRUE(clock.awaitWaiting(1));
  EXPECT_FALSE(third.load());
  throttle.releaseSlot();
  waiting.join();
  EXPECT_TRUE(third.load());
}

struct Attempted {
  Judged judged;
};

// Runs WithRetries over `answers` (one per attempt; Ok after the last) with
// the throttle and a clock that the backoff delays are waited on.
struct RetryRun {
  int attempts = 0;
  Judged result;
};
RetryRun RunRetries(const std::vector<Judged>& answers, int retries, OutageWatch* outage = nullptr) {
  ManualClock clock;
  Throttle throttle(4, 0, clock);
  CancelToken stop;
  RetryRun run;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    exporter::RetryStops stops;
    stops.throttle = &throttle;
    stops.clock = &clock;
    stops.outage = outage;
    const Attempted attempted = exporter::WithRetries(
        exporter::RetryPolicy{retries, 500, 10000}, stop,
        [&] {
          // As a request does: wait for the throttle's pause first.
          if (!throttle.admitRequest(&stop)) return Attempted{{Verdict::Cancelled, "cancelled"}};
          const std::size_t i = static_cast<std::size_t>(run.attempts++);
          return Attempted{i < answers.size() ? answers[i] : Judged{}};
        },
        stops);
    run.result = attempted.judged;
    done = true;
  });
  // Every wait of the run (backoff, pause) is ended by moving the clock.
  while (!done.load()) {
    if (clock.waiting() > 0) clock.advance(1s);
    std::this_thread::yield();
  }
  worker.join();
  return run;
}

TEST(Retries, ThrottledAnswersSpendNoRetries) {
  Judged throttled{Verdict::Transient, "code 429"};
  throttled.throttled = true;
  throttled.retryAfterSeconds = 2;
  const Judged failed{Verdict::Transient, "code 500"};
  const Judged rejected{Verdict::Permanent, "code 404"};
  struct Case {
    const char* what;
    std::vector<Judged> answers;
    int retries;
    int attempts;
    Verdict verdict;
  };
  const Case cases[] = {
      {"throttled five times, then saved",
       {throttled, throttled, throttled, throttled, throttled},
       1,
       6,
       Verdict::Ok},
      {"throttling between failures", {failed, throttled, throttled, failed}, 2, 5, Verdict::Ok},
      {"failures use the retries up", {failed, failed, failed}, 2, 3, Verdict::Transient},
      {"throttled, then failures use them up", {throttled, failed, failed}, 1, 3, Verdict::Transient},
      {"a permanent failure is not retried", {rejected}, 3, 1, Verdict::Permanent},
  };
  for (const Case& c : cases) {
    const RetryRun run = RunRetries(c.answers, c.retries);
    EXPECT_EQ(run.attempts, c.attempts) << c.what;
    EXPECT_EQ(run.result.verdict, c.verdict) << c.what;
  }
}

TEST(Outage, ProbeDelaysGrowToTheirCap) {
  OutagePolicy policy;
  policy.firstProbeDelay = 1s;
  policy.maxProbeDelay = 16s;
  const std::chrono::milliseconds expected[] = {1s, 2s, 4s, 8s, 16s, 16s, 16s};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(exporter::ProbeDelay(policy, i), expected[i]) << i;
  EXPECT_EQ(exporter::ProbeDelay(policy, 1000), 16s);
}

// A watch over a service that answers probes when `up` says.
struct Watched {
  explicit Watched(OutagePolicy policy) {
    OutageWatch::Hooks hooks;
    hooks.probe = [this] {
      probeTimes.push_back(clock.now());
      return up.load();
    };
    hooks.changed = [this](bool down, MonotonicClock::time_point) { changes.push_back(down); };
    hooks.gaveUp = [this] { ++gaveUp; };
    watch = std::make_unique<OutageWatch>(policy, clock, std::move(hooks));
  }
  ManualClock clock;
  std::atomic<bool> up{false};
  std::vector<MonotonicClock::time_point> probeTimes;  // written by the probing thread only
  std::vector<bool> changes;
  int gaveUp = 0;
  std::unique_ptr<OutageWatch> watch;
};

OutagePolicy SmallPolicy() {
  OutagePolicy policy;
  policy.limit = 20s;
  policy.firstProbeDelay = 1s;
  policy.maxProbeDelay = 8s;
  return policy;
}

TEST(Outage, AnAttemptWithoutAnswerWhileNoneCameMeanwhileMakesAnOutage) {
  Watched w(SmallPolicy());
  const std::uint64_t before = w.watch->answers();
  w.watch->answered();  // another job's attempt got an answer meanwhile
  w.watch->unanswered(before);
  EXPECT_FALSE(w.watch->down()) << "the service answers others: this attempt's own trouble";
  EXPECT_EQ(w.watch->waitOut(nullptr), OutageWatch::Wait::Answering);
  w.watch->unanswered(w.watch->answers());
  EXPECT_TRUE(w.watch->down());
  w.watch->answered();  // a request in flight got through: up again
  EXPECT_FALSE(w.watch->down());
  EXPECT_EQ(w.changes, (std::vector<bool>{true, false}));
}

// An attempt without an answer while another job got one may still be the
// first sign of an outage (that answer came just before): one probe tells.
TEST(Outage, AnUnansweredAttemptAfterOthersGotAnswersIsCheckedWithAProbe) {
  for (const bool up : {true, false}) {
    SCOPED_TRACE(up ? "the service answers the probe" : "the probe gets no answer");
    Watched w(SmallPolicy());
    w.up = up;
    const std::uint64_t before = w.watch->answers();
    w.watch->answered();
    w.watch->unanswered(before);
    ASSERT_FALSE(w.watch->down());
    EXPECT_EQ(w.watch->confirmDown(nullptr), !up);
    EXPECT_EQ(w.watch->down(), !up);
    EXPECT_EQ(w.watch->probes(), 1);
  }
}

// Moves the clock to `at` once the prober waits for exactly that moment,
// then waits for its probe number `count` to be made.
void ProbeAt(Watched& w, MonotonicClock::time_point at, int count) {
  ASSERT_TRUE(w.clock.awaitWaitFor(at)) << "no probe planned for that moment";
  w.clock.advance(at - w.clock.now());
  ASSERT_TRUE(WaitUntil([&] { return w.watch->probes() >= count; }));
}

// Every job waits while one probes with growing delays; all go on when the
// service answers again; no job probes on its own.
TEST(Outage, JobsWaitWhileOneProbesAndAllResume) {
  Watched w(SmallPolicy());
  w.watch->unanswered(w.watch->answers());
  const auto start = w.clock.now();
  std::atomic<int> resumed{0};
  std::vector<std::thread> jobs;
  for (int i = 0; i < 4; ++i) {
    jobs.emplace_back([&] {
      if (w.watch->waitOut(nullptr) == OutageWatch::Wait::Resumed) ++resumed;
    });
  }
  ASSERT_TRUE(w.clock.awaitWaiting(4));
  // Probes at 1, 3, 7 s find nothing; the service is back before the
  // fourth (15 s).
  ProbeAt(w, start + 1s, 1);
  ProbeAt(w, start + 3s, 2);
  ProbeAt(w, start + 7s, 3);
  EXPECT_EQ(resumed.load(), 0);
  w.up = true;
  ProbeAt(w, start + 15s, 4);
  for (std::thread& job : jobs) job.join();
  EXPECT_EQ(resumed.load(), 4);
  EXPECT_EQ(w.watch->probes(), 4) << "one probe for all the jobs";
  EXPECT_FALSE(w.watch->down());
  EXPECT_EQ(w.gaveUp, 0);
}

// The last probe comes at the limit; when it is not answered the watch
// gives up, once, and every waiter hears it.
TEST(Outage, GivesUpAtTheLimitAfterAFinalProbe) {
  Watched w(SmallPolicy());
  w.watch->unanswered(w.watch->answers());
  const auto start = w.clock.now();
  std::atomic<int> gaveUp{0};
  std::vector<std::thread> jobs;
  for (int i = 0; i < 3; ++i) {
    jobs.emplace_back([&] {
      if (w.watch->waitOut(nullptr) == OutageWatch::Wait::GaveUp) ++gaveUp;
    });
  }
  // 1, 3, 7, 15 s, then the limit (20 s) rather than 23 s.
  int count = 0;
  for (const auto at : {1s, 3s, 7s, 15s, 20s}) ProbeAt(w, start + at, ++count);
  for (std::thread& job : jobs) job.join();
  EXPECT_EQ(gaveUp.load(), 3);
  EXPECT_EQ(w.gaveUp, 1);
  EXPECT_EQ(w.watch->probes(), 5);
  EXPECT_EQ(w.watch->waitOut(nullptr), OutageWatch::Wait::GaveUp) << "and it stays given up";
}

TEST(Outage, CancelEndsTheWait) {
  Watched w(SmallPolicy());
  w.watch->unanswered(w.watch->answers());
  CancelToken stop;
  std::atomic<int> result{-1};
  std::thread job([&] { result = static_cast<int>(w.watch->waitOut(&stop)); });
  ASSERT_TRUE(w.clock.awaitWaiting(1));
  stop.cancel();
  job.join();
  EXPECT_EQ(result.load(), static_cast<int>(OutageWatch::Wait::Cancelled));
  EXPECT_TRUE(w.probeTimes.empty());
}

// Runs WithRetries over `answers` (one per attempt; Ok after the last) on a
// thread of its own, against the outage watch of `w`, moving the watch's
// clock a second at a time while anything waits on it. `beforeClock` runs
// first, once the thread has started.
RetryRun RetriesAgainstWatch(Watched& w, int retries, const std::vector<Judged>& answers,
                             const std::function<void()>& beforeClock) {
  std::atomic<bool> done{false};
  RetryRun run;
  std::thread worker([&] {
    exporter::RetryStops stops;
    stops.outage = w.watch.get();
    stops.clock = &w.clock;
    CancelToken stop;
    const Attempted attempted = exporter::WithRetries(
        exporter::RetryPolicy{retries, 0, 0}, stop,
        [&] {
          const std::size_t i = static_cast<std::size_t>(run.attempts++);
          return Attempted{i < answers.size() ? answers[i] : Judged{}};
        },
        stops);
    run.result = attempted.judged;
    done = true;
  });
  beforeClock();
  while (!done.load()) {
    if (w.clock.waiting() > 0) w.clock.advance(1s);
    std::this_thread::yield();
  }
  worker.join();
  return run;
}

// While the whole service is down, unanswered attempts spend no retry: the
// picture is tried again once the service answers.
TEST(Outage, RetriesAreNotSpentWhileTheServiceIsDown) {
  Watched w(SmallPolicy());
  Judged unanswered{Verdict::Transient, "cannot connect"};
  unanswered.unanswered = true;
  // Five attempts without an answer, one retry: it still ends saved, as
  // the watch saw each of them and waited the outage out.
  const RetryRun run = RetriesAgainstWatch(w, 1, std::vector<Judged>(5, unanswered), [&] {
    w.up = true;  // each probe finds it back, until the next attempt fails again
  });
  EXPECT_EQ(run.attempts, 6);
  EXPECT_EQ(run.result.verdict, Verdict::Ok);
  EXPECT_EQ(w.probeTimes.size(), 5U);
}

// An answer cut off as the service goes away is the first sign of an
// outage: a probe confirms it, and it is waited out without spending a retry.
TEST(Outage, AnAnswerCutOffAsTheServiceGoesAwaySpendsNoRetry) {
  Watched w(SmallPolicy());
  Judged cut{Verdict::Transient, "connection broke off"};
  cut.cutOff = true;
  const RetryRun run = RetriesAgainstWatch(w, 0, {cut}, [&] {
    // The confirming probe finds it down; the next one finds it back.
    EXPECT_TRUE(WaitUntil([&] { return w.watch->probes() >= 1; }));
    w.up = true;
  });
  EXPECT_EQ(run.attempts, 2);
  EXPECT_EQ(run.result.verdict, Verdict::Ok);
  EXPECT_EQ(w.probeTimes.size(), 2U);
}

}  // namespace
}  // namespace lumbrin::test
