// lumbrin-export throughput and memory, against the fake service on
// loopback with 20 ms per answer and 40 ms per new connection.
//
// Prints, over HTTP and HTTPS at --jobs 1, 10 and 32, pictures per second
// of the whole run next to the bound jobs / (3 x latency) (three answers per
// picture; the median of three runs, with the range of the three), the time
// from the start to the first saved picture, and the peak
// resident memory of the exporter (its VmHWM, read while it runs) while it
// saves four 200 MB files.
//
// First it prints how long an answer takes as a bare client sees it (one
// connection, requests sent back to back from a raw socket, in the clear and
// over TLS): on a virtual machine the timer and wake-up delays alone add a
// few tenths of a millisecond to the 20 ms the bound assumes, which no
// client can win back.
//
// Next to each share it prints that of a reference client (see
// reference_client.h) on the same scenario, run between the exporter's runs,
// against a service that keeps its connections for the whole run: the share
// left on this machine for a client that does no work between answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fake_gallery.h"
#include "reference_client.h"
#include "support/spawn_child.h"

namespace {

namespace fs = std::filesystem;

struct ChildResult {
  int status = -1;
  long maxRssKb = 0;
  double seconds = 0;
  std::string out;
};

// The child's peak resident memory so far (VmHWM), in kB; 0 when unknown.
long PeakKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

ChildResult RunExporter(const fs::path& work, const std::vector<std::string>& args) {
  ChildResult result;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid =
      lumbrin::test::SpawnWithFiles(LUMBRIN_EXPORT_PATH, args, "/dev/null", work / "stdout.txt", work / "stderr.txt");
  if (pid < 0) return result;
  // Read while it runs: the ru_maxrss that wait4 gives also counts the
  // memory of this process, which the child shared until its exec.
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    result.maxRssKb = std::max(result.maxRssKb, PeakKb(pid));
    ::usleep(10000);
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream out(work / "stdout.txt");
  std::ostringstream text;
  text << out.rdbuf();
  result.out = text.str();
  return result;
}

double JsonNumber(const std::string& json, const std::string& name) {
  const auto pos = json.find("\"" + name + "\":");
  if (pos == std::string::npos) return -1;
  const char* value = json.c_str() + pos + name.size() + 3;
  return *value >= '0' && *value <= '9' ? std::atof(value) : -1;  // null: none
}

// Mean time in milliseconds from sending a request to having its whole
// answer, over `count` requests on one keep-alive connection; -1 on error.
// Over TLS when `caFile` is given (the handshake is not timed).
double BareAnswerMs(int port, int count, const std::string& caFile) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(nullptr, SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> tls(nullptr, SSL_free);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (connected && !caFile.empty()) {
    context.reset(SSL_CTX_new(TLS_client_method()));
    connected = context && SSL_CTX_load_verify_locations(context.get(), caFile.c_str(), nullptr) == 1;
    if (connected) {
      SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
      tls.reset(SSL_new(context.get()));
    }
    connected = tls && SSL_set_fd(tls.get(), fd) == 1 && SSL_connect(tls.get()) == 1;
  }
  const auto put = [&](const std::string& data) {
    if (tls) return SSL_write(tls.get(), data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  };
  const auto get = [&](char* buffer, int size) {
    return tls ? SSL_read(tls.get(), buffer, size) : ::recv(fd, buffer, static_cast<std::size_t>(size), 0);
  };
  double total = -1;
  if (connected) {
    const std::string request = "GET /bare HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string end = "</html>";  // the fake's 404 page ends so
    total = 0;
    for (int i = 0; i < count && total >= 0; ++i) {
      const auto sent = std::chrono::steady_clock::now();
      if (!put(request)) total = -1;
      std::string answer;
      char buffer[4096];
      while (total >= 0 && answer.find(end) == std::string::npos) {
        const auto n = get(buffer, sizeof buffer);
        if (n <= 0) total = -1;
        else answer.append(buffer, static_cast<std::size_t>(n));
      }
      if (total >= 0) total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    }
  }
  tls.reset();
  ::close(fd);
  return total < 0 ? -1 : total / count;
}

std::vector<std::string> ExportArgs(const lumbrin::fake::FakeGallery& fake, const fs::path& cookie,
                                    const fs::path& out, int jobs) {
  return {"--cookie-file", cookie.string(), "--out", out.string(), "--service", fake.baseUrl(),
          "--jobs", std::to_string(jobs), "--json", "--quiet"};
}

}  // namespace

int main() {
  const fs::path work = fs::temp_directory_path() / ("lumbrin-export-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  constexpr int kLatencyMs = 20;
  constexpr int kConnectDelayMs = 40;

  // The scenario of an account: 25 pictures a day (one page each). At one
  // job the run is a tenth of it, or it would take three minutes a scheme.
  struct Scenario {
    int jobs;
    int days;
  };
  constexpr Scenario kScenarios[] = {{1, 12}, {10, 120}, {32, 120}};
  for (const bool https : {false, true}) {
    lumbrin::fake::FakeGalleryOptions options;
    options.latencyMs = kLatencyMs;
    options.https = https;
    lumbrin::fake::FakeGallery fake(options);
    if (fake.start()) {
      const std::string base = fake.baseUrl();
      const int port = std::atoi(base.c_str() + base.rfind(':') + 1);
      std::printf("an answer of the fake service as a bare client sees it over %-5s: %.2f ms (the bound assumes %d ms)\n",
                  https ? "HTTPS" : "HTTP", BareAnswerMs(port, 100, https ? fake.caFile() : std::string()), kLatencyMs);
    }
  }
  std::printf("export, 25 pictures a day, %d ms per answer, %d ms per new connection; bound = jobs / (3 x %d ms)\n",
              kLatencyMs, kConnectDelayMs, kLatencyMs);
  // Each scenario runs kRuns times: one run on a shared virtual machine
  // varies by a few tenths of a percent. The run of the median time is shown,
  // with the range of the shares.
  constexpr int kRuns = 3;
  std::printf("%6s %5s %9s %12s %9s %7s %13s %12s %12s %12s %10s\n", "scheme", "jobs", "pictures", "pictures/s", "bound",
              "share", "share range", "first saved", "listed by", "connections", "reference");
  for (const bool https : {false, true}) {
    for (const Scenario& scenario : kScenarios) {
      struct Run {
        double total = 0;
        double first = -1;
        double listedBy = 0;
        unsigned long long connections = 0;
        double count = 0;
      };
      std::vector<Run> runs;
      std::vector<double> referenceShares;
      const double bound = scenario.jobs / (3 * kLatencyMs / 1000.0);
      int failedStatus = 0;
      for (int r = 0; r < kRuns; ++r) {
        lumbrin::fake::FakeGalleryOptions options;
        options.days = scenario.days;
        options.picturesPerDay = 25;
        options.minSize = 1000;
        options.maxSize = 8000;
        options.latencyMs = kLatencyMs;
        options.connectDelayMs = kConnectDelayMs;
        options.https = https;
        lumbrin::fake::FakeGallery fake(options);
        if (!fake.start()) {
          std::fprintf(stderr, "cannot start the fake service\n");
          return 1;
        }
        const fs::path cookie = work / "cookie.txt";
        std::ofstream(cookie) << fake.validCookie() << "\n";
        const fs::path out = work / ("out-" + std::to_string(scenario.jobs));
        std::vector<std::string> args = ExportArgs(fake, cookie, out, scenario.jobs);
        if (https) {
          args.push_back("--ca-file");
          args.push_back(fake.caFile());
        }
        const ChildResult run = RunExporter(work, args);
        fs::remove_all(out);
        // The whole run counts, the session check and the listing included:
        // that is what the user waits for.
        const double total = JsonNumber(run.out, "seconds");
        if (run.status != 0 || total <= 0) {
          failedStatus = run.status == 0 ? -1 : run.status;
          break;
        }
        runs.push_back({total, JsonNumber(run.out, "firstSavedSeconds"),
                        JsonNumber(run.out, "checkSeconds") + JsonNumber(run.out, "listingSeconds"),
                        static_cast<unsigned long long>(fake.connectionsAccepted()),
                        static_cast<double>(fake.pictures().size())});

        options.keepAliveMaxCount = 1 << 30;
        lumbrin::fake::FakeGallery reference(options);
        if (reference.start()) {
          const lumbrin::bench::ReferenceRun ran = lumbrin::bench::RunReferenceClient(
              reference.baseUrl(), reference.validCookie(), https ? reference.caFile() : std::string(), scenario.jobs);
          if (ran.seconds > 0 && ran.pictures == reference.pictures().size()) {
            referenceShares.push_back(100 * static_cast<double>(ran.pictures) / ran.seconds / bound);
          }
        }
      }
      if (failedStatus != 0) {
        std::printf("%6s %5d: export failed (exit %d)\n", https ? "https" : "http", scenario.jobs, failedStatus);
        continue;
      }
      std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.total < b.total; });
      const Run& median = runs[runs.size() / 2];
      const auto share = [bound](const Run& run) { return 100 * run.count / run.total / bound; };
      const double pictures = median.count / median.total;
      char firstText[32] = "-";
      if (median.first >= 0) std::snprintf(firstText, sizeof firstText, "%.2f s", median.first);
      char rangeText[32];
      std::snprintf(rangeText, sizeof rangeText, "%.1f-%.1f%%", share(runs.back()), share(runs.front()));
      char referenceText[32] = "failed";
      if (referenceShares.size() == static_cast<std::size_t>(kRuns)) {
        std::sort(referenceShares.begin(), referenceShares.end());
        std::snprintf(referenceText, sizeof referenceText, "%.1f%%", referenceShares[referenceShares.size() / 2]);
      }
      std::printf("%6s %5d %9.0f %12.1f %9.1f %6.1f%% %13s %12s %10.2f s %12llu %10s\n", https ? "https" : "http",
                  scenario.jobs, median.count, pictures, bound, share(median), rangeText, firstText, median.listedBy,
                  median.connections, referenceText);
    }
  }

  {
    lumbrin::fake::FakeGalleryOptions options;
    for (int i = 0; i < 4; ++i) {
      lumbrin::fake::FakePicture picture;
      picture.day = "20210301";
      picture.id = "big" + std::to_string(i);
      picture.fileName = "big" + std::to_string(i) + ".mp4";
      picture.size = std::uint64_t{200} << 20;
      picture.contentType = "video/mp4";
      options.explicitPictures.push_back(picture);
    }
    lumbrin::fake::FakeGallery fake(options);
    if (!fake.start()) return 1;
    const fs::path cookie = work / "cookie-big.txt";
    std::ofstream(cookie) << fake.validCookie() << "\n";
    const fs::path out = work / "out-big";
    const ChildResult run = RunExporter(work, ExportArgs(fake, cookie, out, 4));
    std::printf("four 200 MB files: exit %d, %.1f s, %.0f MB/s, peak resident memory of the exporter %.1f MB\n",
                run.status, run.seconds, 800.0 / run.seconds, static_cast<double>(run.maxRssKb) / 1024.0);
    fs::remove_all(out);
  }
  fs::remove_all(work);
  return 0;
}
