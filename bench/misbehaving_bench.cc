// lumbrin-export (the real executable, default settings) against a service
// that misbehaves the way real ones do. Prints, per scenario, the time, the
// exit code, the requests of each kind and what was saved:
//   - the session expires after 100 of 3,000 pictures, then a re-run with
//     the session restored (a fresh sign-in);
//   - the session expires during the listing;
//   - throttling at 20 requests/s, with and without Retry-After, over 129
//     pictures: pictures/s next to the bound 20 / 3 requests per picture.
// Asserts nothing; loopback only; each run ends by itself.
//
//   misbehaving_bench

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fake_gallery.h"
#include "support/spawn_child.h"

namespace {

namespace fs = std::filesystem;
using lumbrin::fake::FakeGallery;
using lumbrin::fake::FakeGalleryOptions;
using lumbrin::fake::RequestKind;

// When the child cannot be spawned, exitCode keeps -1 and seconds keeps 0.
struct Run {
  int exitCode = -1;
  double seconds = 0;
  std::string summary;
};

// This writes the cookie and starts the exporter with stdin from /dev/null. It blocks in waitpid
// until the exporter exits, then keeps its stdout as the JSON summary that Member reads.
Run Export(const FakeGallery& fake, const fs::path& work, const fs::path& out) {
  {
    std::ofstream cookie(work / "cookie.txt");
    cookie << fake.validCookie() << "\n";
  }
  const std::vector<std::string> args = {"--cookie-file", (work / "cookie.txt").string(),
                                         "--out",         out.string(),
                                         "--service",     fake.baseUrl(),
                                         "--json",        "--quiet"};
  Run run;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = lumbrin::test::SpawnWithFiles(LUMBRIN_EXPORT_PATH, args, "/dev/null", work / "stdout.txt",
                                                  work / "stderr.txt");
  if (pid < 0) return run;
  int status = 0;
  waitpid(pid, &status, 0);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A death by signal shows as 128 plus the signal, as shells do; SIGKILL (9) gives 137.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(work / "stdout.txt");
  std::ostringstream text;
  text << in.rdbuf();
  run.summary = text.str();
  return run;
}

// The offset name.size() + 3 skips the two quotes and the colon around the name; "saved":42 gives
// 42. The result is -1 when the member is absent.
long Member(const std::string& json, const std::string& name) {
  const auto pos = json.find("\"" + name + "\":");
  return pos == std::string::npos ? -1 : std::atol(json.c_str() + pos + name.size() + 3);
}

void Print(const char* what, const Run& run, const FakeGallery& fake) {
  std::map<RequestKind, long> kinds;
  // Counts cover every request the fake has recorded since its last clearRequests.
  for (const auto& r : fake.requests()) ++kinds[r.kind];
  std::printf(
      "%-34s exit %d in %5.1f s: saved %ld, failed %ld, not attempted %ld; requests: timeline %ld, "
      "day pages %ld, storage %ld, link %ld, file %ld; throttled answers %llu\n",
      what, run.exitCode, run.seconds, Member(run.summary, "saved"), Member(run.summary, "failed"),
      Member(run.summary, "notAttempted"), kinds[RequestKind::Timeline], kinds[RequestKind::Galleries],
      kinds[RequestKind::Storage], kinds[RequestKind::Wrapped], kinds[RequestKind::File],
      static_cast<unsigned long long>(fake.throttledAnswers()));
}

}  // namespace

int main() {
  const fs::path work = fs::temp_directory_path() / ("lumbrin-misbehaving-" + std::to_string(::getpid()));
  fs::create_directories(work);
  std::error_code ec;

  {
    FakeGalleryOptions options;
    options.days = 120;
    options.picturesPerDay = 25;  // 3,000 pictures
    options.minSize = 1000;
    options.maxSize = 4000;
    FakeGallery fake(options);
    if (!fake.start()) return 1;
    // The expiry is counted in storage requests, one of the kinds Print reports.
    fake.expireSessionAfter(RequestKind::Storage, 101);
    Print("expiry after 100 of 3,000", Export(fake, work, work / "expiry"), fake);
    // The session is restored and the counts cleared, so the re-run's requests are counted alone.
    // It writes into the same folder, where the first run's files already are.
    fake.restoreSession();
    fake.clearRequests();
    Print("  re-run after signing in again", Export(fake, work, work / "expiry"), fake);
    fake.clearRequests();
    // This time the expiry is counted in day-page requests, so it falls while the listing is still
    // running.
    fake.expireSessionAfter(RequestKind::Galleries, 30);
    Print("expiry during the listing", Export(fake, work, work / "expiry-listing"), fake);
  }

  for (const bool retryAfter : {true, false}) {
    FakeGalleryOptions options;
    options.days = 3;
    options.picturesOfDay = {43, 43, 43};  // 129 pictures
    options.minSize = 1000;
    options.maxSize = 4000;
    FakeGallery fake(options);
    if (!fake.start()) return 1;
    // The fake allows 20 requests per second. At three requests a picture, that bounds the rate at
    // 20 / 3, about 6.67 pictures/s.
    fake.setThrottle(20, retryAfter);
    const Run run = Export(fake, work, work / (retryAfter ? "throttled-ra" : "throttled"));
    Print(retryAfter ? "throttled at 20/s, Retry-After" : "throttled at 20/s, no Retry-After", run, fake);
    // For example, 129 saved in 25 s gives 5.16 pictures/s, which is 77 % of the bound.
    std::printf("%-34s %.2f pictures/s (bound %.2f/s, %.0f %%)\n", "",
                Member(run.summary, "saved") / run.seconds, 20.0 / 3,
                100 * Member(run.summary, "saved") / run.seconds / (20.0 / 3));
  }
  // Passing ec makes a failed removal report through ec instead of throwing.
  fs::remove_all(work, ec);
  return 0;
}
