// Download throughput of the single and the ten-worker run against the fake
// service with a delay per answer and per new connection, and the peak memory
// of downloading four large files at once. Prints figures; asserts nothing.
//
//   download_bench [pictures] [large-file-MB]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_gallery.h"
#include "gallery/listing.h"
#include "gallery/runs.h"
#include "support/memory_host.h"
#include "text/charset.h"

namespace {

using namespace lumbrin;
namespace fs = std::filesystem;

fs::path MakeFolder() {
  std::string pattern = (fs::temp_directory_path() / "lumbrin-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

// Peak resident set of the process so far, in MiB.
double PeakMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Lists and downloads every picture of `fake` in `mode`; returns the seconds
// the download took.
double Download(fake::FakeGallery& fake, int mode, int pictures, int* saved, int* failed) {
  const fs::path folder = MakeFolder();
  double seconds = 0;
  {
    test::MemoryHost host(fake.baseUrl(), folder);
    host.setTimeoutSeconds(30);
    host.setCookie(fake.validCookie());
    ListAllPictures(host);
    if (host.rowCount() != pictures) std::fprintf(stderr, "listed %d of %d\n", host.rowCount(), pictures);
    host.state().downloadMode = mode;
    const auto start = std::chrono::steady_clock::now();
    if (mode == 1) {
      RunSingleWorker(host);
    } else {
      DownloadDispatcher(host);
    }
    const int rows = host.rowCount();
    const auto results = [&] { return host.logCount("下载成功") + host.logCount("下载失败"); };
    (void)host.waitFor([&] { return results() >= rows && host.state().activeWorkers.load() == 0; },
                       std::chrono::hours(1));
    seconds = Seconds(start);
    *saved = host.logCount("下载成功");
    *failed = host.logCount("下载失败");
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int pictures = argc > 1 ? std::atoi(argv[1]) : 60;
  const int largeMiB = argc > 2 ? std::atoi(argv[2]) : 200;
  constexpr int kLatencyMs = 20;
  constexpr int kConnectMs = 40;

  std::printf("%d pictures, %d ms per answer, %d ms per new connection\n", pictures, kLatencyMs, kConnectMs);
  for (const int mode : {1, 2}) {
    fake::FakeGalleryOptions options;
    options.picturesOfDay = {pictures};
    options.minSize = 20000;
    options.maxSize = 100000;
    options.latencyMs = kLatencyMs;
    options.connectDelayMs = kConnectMs;
    fake::FakeGallery fake(options);
    if (!fake.start()) return 1;
    int saved = 0;
    int failed = 0;
    const double seconds = Download(fake, mode, pictures, &saved, &failed);
    // One picture is three answers; ten workers are also held to one start
    // per pass of the dispatcher.
    const double perPicture = 3 * kLatencyMs / 1000.0;
    const double bound = mode == 1 ? 1 / perPicture : std::min(10 / perPicture, 1000.0 / kDispatchPassMs);
    std::printf("%-12s %6.2f pictures/s  (bound %5.2f/s)  %d saved, %d failed, %.2f s\n",
                mode == 1 ? "one worker" : "ten workers", saved / seconds, bound, saved, failed, seconds);
  }

  fake::FakeGalleryOptions options;
  for (int i = 0; i < 4; ++i) {
    fake::FakePicture large;
    large.day = "20210301";
    large.id = "large" + std::to_string(i);
    large.fileName = "large" + std::to_string(i) + ".mp4";
    large.size = static_cast<std::uint64_t>(largeMiB) << 20;
    options.explicitPictures.push_back(large);
  }
  fake::FakeGallery fake(options);
  if (!fake.start()) return 1;
  const double before = PeakMiB();
  int saved = 0;
  int failed = 0;
  const double seconds = Download(fake, 2, 4, &saved, &failed);
  std::printf("4 x %d MiB at once: peak resident %.1f MiB (%.1f MiB before), %d saved, %d failed, %.2f s\n",
              largeMiB, PeakMiB(), before, saved, failed, seconds);
  return failed == 0 ? 0 : 1;
}
