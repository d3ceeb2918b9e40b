// The service's rules that need no server: which base addresses are taken,
// the verdict on a transfer, the day keys of a timeline text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gallery/service.h"

namespace lumbrin {
namespace {

// Only http and https are taken, with a host and an optional numeric port; ports 0 and 65536 are
// refused. Trailing slashes are dropped and letter case is kept. Any path, query, fragment, user
// info, space, line break or unclosed or trailing bracket text refuses the whole address.
TEST(ServiceRules, BaseAddressIsSchemeHostAndPortOnly) {
  struct Case {
    std::string given;
    std::string taken;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"https://gallery.example", "https://gallery.example"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"HTTPS://Example.test//", "HTTPS://Example.test"},
      {"https://[::1]:4443", "https://[::1]:4443"},
      {"https://[::1]", "https://[::1]"},
      {"ftp://host", ""},
      {"file:///etc/passwd", ""},
      {"https://", ""},
      {"https:///", ""},
      {"not a url", ""},
      {"https://host/path", ""},
      {"https://host?x=1", ""},
      {"https://host#x", ""},
      {"https://user:pw@host", ""},
      {"https://host:", ""},
      {"https://host:0", ""},
      {"https://host:65536", ""},
      {"https://host:8o", ""},
      {"https://ho st", ""},
      {"https://host\r\nX: y", ""},
      {"https://[::1", ""},
      {"https://[::1]x", ""},
      {"http://127.0.0.1.evil:80@x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ServiceBaseAddress(c.given), c.taken) << c.given;
}

TEST(ServiceRules, TransferVerdicts) {
  struct Case {
    int status;
    bool completed;
    bool timedOut;
    bool cancelled;
    std::string error;
    Verdict verdict;
    std::string reason;
  };
  // Cancelled, timed-out and unconnected transfers are judged with status 0. A 200 on a transfer
  // that did not complete counts as broken off. 5xx, 429 and 408 are Transient, 401 and 403 mean
  // the session was refused, and 404 is Permanent.
  const std::vector<Case> cases = {
      {200, true, false, false, "", Verdict::Ok, ""},
      {0, false, false, true, "", Verdict::Cancelled, "cancelled"},
      {0, false, true, false, "", Verdict::Transient, "timed out"},
      {0, false, false, false, "Connection refused", Verdict::Transient, "connection failed"},
      {200, false, false, false, "", Verdict::Transient, "connection broke off"},
      {500, true, false, false, "", Verdict::Transient, "HTTP 500"},
      {503, true, false, false, "", Verdict::Transient, "HTTP 503"},
      {429, true, false, false, "", Verdict::Transient, "HTTP 429"},
      {408, true, false, false, "", Verdict::Transient, "HTTP 408"},
      {401, true, false, false, "", Verdict::SessionRejected, "HTTP 401"},
      {403, true, false, false, "", Verdict::SessionRejected, "HTTP 403"},
      {404, true, false, false, "", Verdict::Permanent, "HTTP 404"},
  };
  for (const Case& c : cases) {
    WebResponseInfo info;
    info.status = c.status;
    info.completed = c.completed;
    info.timedOut = c.timedOut;
    info.cancelled = c.cancelled;
    info.error = c.error;
    const Judged judged = JudgeTransfer(info);
    EXPECT_EQ(judged.verdict, c.verdict) << c.status;
    EXPECT_EQ(judged.reason, c.reason) << c.status;
  }
  // A certificate failure stays Transient, and its reason mentions --ca-file.
  WebResponseInfo untrusted;
  untrusted.error = "SSL certificate problem: self-signed certificate";
  const Judged judged = JudgeTransfer(untrusted);
  EXPECT_EQ(judged.verdict, Verdict::Transient);
  EXPECT_NE(judged.reason.find("--ca-file"), std::string::npos) << judged.reason;

  WebResponseInfo slow;  // says why, not just "timed out"
  slow.status = 200;
  slow.timedOut = slow.tooSlow = true;
  slow.error = "too slow: under 1024 bytes/s over 30 s";
  // When the timeout came from the speed floor, the error text itself becomes the reason.
  const Judged slowJudged = JudgeTransfer(slow);
  EXPECT_EQ(slowJudged.verdict, Verdict::Transient);
  EXPECT_EQ(slowJudged.reason, slow.error);
}

TEST(ServiceRules, RetryAfterInSecondsOrAsADateCapped) {
  const std::int64_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::string headers;
    int seconds;
  };
  // Header names match regardless of case, and spaces around the value are ignored. Seconds and
  // dates are capped at kMaxRetryAfterSeconds, including digits too long for any integer. A date
  // is counted from now, so 08:49:47 against 08:49:37 gives 10, and a past date gives 0. -1 means
  // no usable value: text, a negative number or no such header.
  const std::vector<Case> cases = {
      {"Content-Type: text/html\r\nRetry-After: 5\r\n", 5},
      {"retry-after:  120 \r\n", 120},
      {"Retry-After: 0", 0},
      {"Retry-After: 99999", kMaxRetryAfterSeconds},
      {"Retry-After: 99999999999999999999", kMaxRetryAfterSeconds},
      {"Retry-After: Sun, 06 Nov 1994 08:49:47 GMT", 10},
      {"Retry-After: Sun, 06 Nov 1994 08:40:00 GMT", 0},
      {"Retry-After: Mon, 07 Nov 1994 08:49:37 GMT", kMaxRetryAfterSeconds},
      {"Retry-After: soon", -1},
      {"Retry-After: -3", -1},
      {"Content-Length: 12", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(RetryAfterSeconds(c.headers, now), c.seconds) << c.headers;

  // Only 429 and 503 mark the verdict as throttled; 500 is Transient without the mark.
  WebResponseInfo info;
  info.completed = true;
  for (const int status : {429, 503}) {
    info.status = status;
    const Judged judged = JudgeTransfer(info);
    EXPECT_EQ(judged.verdict, Verdict::Transient);
    EXPECT_TRUE(judged.throttled) << status;
  }
  info.status = 500;
  EXPECT_FALSE(JudgeTransfer(info).throttled);
}

TEST(ServiceRules, DayKeysAreEveryMatchInOrderRepeatsKept) {
  // Keys are taken wherever they appear, even inside another string or a longer number such as the
  // ts value. They come in text order, and the repeat of 20210301 is kept; a text with no keys
  // gives an empty list.
  EXPECT_EQ(DayKeysIn(R"({"data":["20210301","20210302"],"n":"x20210301y","ts":1620210303999})"),
            (std::vector<LocalText>{"20210301", "20210302", "20210301", "20210303"}));
  EXPECT_TRUE(DayKeysIn(R"({"code":401,"info":"login"})").empty());
  EXPECT_TRUE(DayKeysIn("").empty());
}

}  // namespace
}  // namespace lumbrin
