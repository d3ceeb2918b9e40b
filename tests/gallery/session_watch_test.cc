// The session check against the fake service: one timeline request at a
// time and at most one per interval, however many threads ask, timed by an
// injected clock so no test sleeps.
#include "gallery/session_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fake_gallery.h"
#include "support/manual_clock.h"
#include "test_host.h"
#include "text/charset.h"

namespace lumbrin {
namespace {

using namespace std::chrono_literals;

TEST(SessionWatch, OneCheckPerIntervalAcrossThreadsAndAnEndedSessionStaysEnded) {
  fake::FakeGalleryOptions options;
  options.picturesOfDay = {1};
  fake::FakeGallery fake(options);
  ASSERT_TRUE(fake.start());
  test::TestHost host(fake.baseUrl());
  host.setCookie(Utf8ToLocal(fake.validCookie()));
  test::ManualClock clock;
  SessionWatch watch(host, 3s, clock);
  Judged suspect{Verdict::Transient, "code 500"};
  suspect.suspect = true;
  const Judged plain{Verdict::Transient, "code 500"};

  EXPECT_FALSE(watch.ended(plain));
  EXPECT_EQ(watch.checks(), 0) << "an answer that cannot be the session asks nothing";

  // Eight threads at once: one check, the others wait for its result.
  std::atomic<int> ended{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ended += watch.ended(suspect) ? 1 : 0; });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ended.load(), 0);
  EXPECT_EQ(watch.checks(), 1);

  // Within the interval nothing more is asked; past it, once more.
  clock.advance(2999ms);
  EXPECT_FALSE(watch.ended(suspect));
  EXPECT_EQ(watch.checks(), 1);
  clock.advance(1ms);
  EXPECT_FALSE(watch.ended(suspect));
  EXPECT_EQ(watch.checks(), 2);

  // The session expires: the next check past the interval says so, and
  // from then on every answer reads as ended without another request.
  host.setCookie(Utf8ToLocal("session=expired"));
  clock.advance(3s);
  EXPECT_TRUE(watch.ended(suspect));
  EXPECT_EQ(watch.checks(), 3);
  clock.advance(1h);
  EXPECT_TRUE(watch.ended(suspect));
  EXPECT_TRUE(watch.ended(plain));
  EXPECT_EQ(watch.checks(), 3);
}

}  // namespace
}  // namespace lumbrin
