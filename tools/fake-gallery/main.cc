// fake-gallery: serves the fake cloud gallery on 127.0.0.1 until SIGINT or
// SIGTERM. Prints the base address, the valid cookie and (https) the CA file.

#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "fake_gallery.h"

namespace {

// Writes the option summary to standard error by default, which is where bad arguments send it;
// --help passes standard output instead, so asking for help prints there and exits with 0.
void Usage(std::ostream& out = std::cerr) {
  out << "usage: fake-gallery [options]\n"
         "Serves a fake cloud gallery on 127.0.0.1 until SIGINT or SIGTERM; prints its\n"
         "address, the cookie it accepts and (--https) its CA file on standard output.\n"
         "\n"
         "  --port N             port to listen on (default 0: any free port)\n"
         "  --days N             days with pictures, from 2021-03-01 on (default 3)\n"
         "  --pictures N         pictures PER DAY (default 10): --days 3 --pictures 10\n"
         "                       serves 30 pictures\n"
         "  --seed N             seed of the generated names and contents (default 1)\n"
         "  --min-size BYTES     smallest file (default 1000)\n"
         "  --max-size BYTES     largest file (default 200000)\n"
         "  --https              serve HTTPS with a certificate made at start\n"
         "  --cookie TEXT        the cookie it accepts (default session=fake-valid-cookie)\n"
         "  --unsafe-names       mix names like ../x.jpg, a/b.jpg and control characters\n"
         "                       into the generated names\n"
         "  --latency-ms N       every answer goes out N ms after its request\n"
         "  --connect-delay-ms N delay before the first answer of each new connection\n"
         "  --paging from-zero|from-one|ignored  how the day pages read pageNum\n"
         "                       (default from-zero)\n"
         "  --throttle N         answer 429 to requests beyond N per second\n"
         "  --throttle-retry-after  with --throttle: send Retry-After: 1\n"
         "  --expire-after-storage N  the session expires with the N-th storage request\n"
         "  --day-page-repeat N  every day page answers the same N pictures\n"
         "  --huge-link-answers BYTES  link answers of BYTES bytes, without a length\n"
         "  --ids-as-numbers     ids are 19-digit numbers (no double holds one) and the day\n"
         "                       pages send them as JSON numbers, not strings\n"
         "  --content-encoding E every file is sent with \"Content-Encoding: E\", whatever\n"
         "                       the request asked: gzip and deflate (zlib format) encode\n"
         "                       the bytes, raw-deflate sends raw deflate data named\n"
         "                       deflate, any other token names the bytes unchanged\n"
         "                       (which no client can decode)\n"
         "  --encode-answers     with --content-encoding: the JSON and wrapped answers and\n"
         "                       the thumbnails too\n"
         "  --outage-after N     after the N-th request the service goes away: connections\n"
         "  --outage-seconds S   in progress are dropped and new ones refused for S\n"
         "                       seconds (default 5); then it answers again on the same\n"
         "                       port. Once per start.\n"
         "  --help               this text\n";
}

// Accepts only a whole decimal string inside [lo, hi]: "12x" fails because end stops at the 'x',
// "" fails because end never moves, and an overflowing value fails through ERANGE. Leading spaces
// and a sign are still taken, as strtoll skips them.
bool ParseNumber(const char* text, long long lo, long long hi, long long& out) {
  char* end = nullptr;
  // strtoll sets errno only when it fails, so a stale value from an earlier call must be cleared
  // first.
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

// Parses the flags, blocks SIGINT and SIGTERM, configures and starts the gallery, prints its
// addresses, then sleeps until one of those signals arrives. Exit status is 0 on a clean stop, 2
// for bad arguments and 1 when the server cannot start.
int main(int argc, char** argv) {
  lumbrin::fake::FakeGalleryOptions options;
  auto paging = lumbrin::fake::FakeGallery::Paging::FromZero;
  // These settings go through setters after the gallery is built rather than through the options,
  // and 0 or empty means the feature stays off.
  int throttle = 0;
  bool throttleRetryAfter = false;
  long expireAfterStorage = 0;
  int dayPageRepeat = 0;              // every day page answers this many pictures
  std::uint64_t hugeLinkAnswers = 0;  // link answers of this many bytes, without a length
  std::string contentEncoding;
  bool encodeAnswers = false;
  long outageAfter = 0;
  int outageSeconds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Worked out before the lambda runs, because the lambda advances i to consume the value.
    const bool hasValue = i + 1 < argc;
    long long n = 0;
    // Captures i by reference, so a successful call also skips the value in the outer loop. A
    // missing or out-of-range value ends the process with status 2, before any server exists.
    auto number = [&](long long lo, long long hi) {
      if (!hasValue || !ParseNumber(argv[++i], lo, hi, n)) {
        std::cerr << "fake-gallery: bad value for " << arg << "\n";
        std::exit(2);
      }
      return n;
    };
    // The bounds given to number keep every narrowing cast inside the target type.
    if (arg == "--port")
      options.port = static_cast<int>(number(0, 65535));
    else if (arg == "--days")
      options.days = static_cast<int>(number(0, 100000));
    else if (arg == "--pictures")
      options.picturesPerDay = static_cast<int>(number(0, 100000));
    else if (arg == "--seed")
      options.seed = static_cast<std::uint64_t>(number(0, INT64_MAX));
    else if (arg == "--latency-ms")
      options.latencyMs = static_cast<int>(number(0, 600000));
    else if (arg == "--connect-delay-ms")
      options.connectDelayMs = static_cast<int>(number(0, 600000));
    else if (arg == "--min-size")
      options.minSize = static_cast<std::uint64_t>(number(0, INT64_MAX));
    else if (arg == "--max-size")
      options.maxSize = static_cast<std::uint64_t>(number(0, INT64_MAX));
    else if (arg == "--day-page-repeat")
      dayPageRepeat = static_cast<int>(number(0, 10000000));
    else if (arg == "--huge-link-answers")
      hugeLinkAnswers = static_cast<std::uint64_t>(number(0, INT64_MAX));
    else if (arg == "--ids-as-numbers")
      options.idsAsNumbers = true;
    else if (arg == "--content-encoding" && hasValue)
      contentEncoding = argv[++i];
    else if (arg == "--encode-answers")
      encodeAnswers = true;
    else if (arg == "--outage-after")
      outageAfter = static_cast<long>(number(1, INT32_MAX));
    else if (arg == "--outage-seconds")
      outageSeconds = static_cast<int>(number(0, 86400));
    else if (arg == "--help") {
      // Stops parsing at once, so arguments after --help are never checked.
      Usage(std::cout);
      return 0;
    } else if (arg == "--https")
      options.https = true;
    else if (arg == "--unsafe-names")
      options.unsafeNames = true;
    else if (arg == "--cookie" && hasValue)
      options.cookie = argv[++i];
    else if (arg == "--throttle")
      throttle = static_cast<int>(number(0, 100000));
    else if (arg == "--throttle-retry-after")
      throttleRetryAfter = true;
    else if (arg == "--expire-after-storage")
      expireAfterStorage = static_cast<long>(number(0, INT32_MAX));
    else if (arg == "--paging" && hasValue) {
      const std::string_view value = argv[++i];
      if (value == "from-zero")
        paging = lumbrin::fake::FakeGallery::Paging::FromZero;
      else if (value == "from-one")
        paging = lumbrin::fake::FakeGallery::Paging::FromOne;
      else if (value == "ignored")
        paging = lumbrin::fake::FakeGallery::Paging::Ignored;
      else {
        // An unknown paging mode is treated like an unknown flag.
        Usage();
        return 2;
      }
    } else {
      Usage();
      return 2;
    }
  }

  // Block the signals before any server thread exists, so that only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // All setters below must run before start(); the gallery reads its options only here.
  lumbrin::fake::FakeGallery gallery(options);
  gallery.setPaging(paging);
  gallery.setThrottle(throttle, throttleRetryAfter);
  // The default of 0 installs no expiry.
  if (expireAfterStorage > 0)
    gallery.expireSessionAfter(lumbrin::fake::RequestKind::Storage, expireAfterStorage);
  gallery.setDayPageRepeat(dayPageRepeat);
  // The oversized answer is installed as a fault on Wrapped requests, the kind that carries link
  // answers.
  if (hugeLinkAnswers > 0) {
    lumbrin::fake::Fault huge;
    huge.hugeBytes = hugeLinkAnswers;
    gallery.setFault(lumbrin::fake::RequestKind::Wrapped, huge);
  }
  // Checked only after the loop because the two flags may come in either order.
  if (encodeAnswers && contentEncoding.empty()) {
    std::cerr << "fake-gallery: --encode-answers needs --content-encoding\n";
    return 2;
  }
  // Called even when no encoding was asked for, with an empty string.
  gallery.setContentEncoding(contentEncoding, encodeAnswers);
  // outageSeconds is only used here, so --outage-seconds alone has no effect.
  if (outageAfter > 0) gallery.setOutage(outageAfter, outageSeconds);
  if (!gallery.start()) {
    std::cerr << "fake-gallery: cannot start on 127.0.0.1\n";
    return 1;
  }
  // One value per line: base address, then cookie, then the CA file only with --https. The flush
  // lets a process reading the pipe see them before this one blocks in sigwait.
  std::cout << gallery.baseUrl() << "\n" << gallery.validCookie() << "\n";
  if (options.https) std::cout << gallery.caFile() << "\n";
  std::cout.flush();

  int received = 0;
  // Both signals are blocked in every thread, so sigwait is the only place they are taken. Which
  // one arrived is not checked.
  sigwait(&signals, &received);
  // The server is stopped before main returns, whichever signal woke it.
  gallery.stop();
  return 0;
}
