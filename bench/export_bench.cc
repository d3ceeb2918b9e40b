// lumbrin-export against the reference client (reference_client.h, run as
// the program reference-client), side by side in one run, on the fake
// service on loopback with 20 ms per answer and 40 ms per new connection.
// Both talk to fakes of the same settings (the same keep-alive limit).
//
// Prints, over HTTP and HTTPS at --jobs 1, 10 and 32: the share of the bound
// jobs / (3 x latency) (three answers per picture) that each reaches over the
// whole run (the median of three runs, with the exporter's range), their
// ratio, the CPU each spends per picture (user and system, from wait4's
// rusage of the child), the peak resident memory of each (VmHWM, read while
// it runs) and the connections each needed. Then the exporter's peak memory
// while it saves four 200 MB files.
//
// First it prints how long an answer takes as a bare client sees it (one
// connection, requests sent back to back from a raw socket, in the clear and
// over TLS): on a virtual machine the timer and wake-up delays alone add a
// few tenths of a millisecond to the 20 ms the bound assumes, which no
// client can win back.
//
// With --scale: 10,000 and 100,000 pictures (100 a day, 1-8 kB each) at zero
// latency with the default jobs, three runs each, the sizes taking turns:
// pictures per second, CPU per picture and peak memory of the exporter's
// first run and of the reference, and the time, requests and peak memory of
// the exporter's re-run with nothing new.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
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
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_gallery.h"
#include "support/spawn_child.h"

namespace {

namespace fs = std::filesystem;

struct ChildResult {
  int status = -1;
  long peakKb = 0;
  double seconds = 0;
  double userSeconds = 0;
  double systemSeconds = 0;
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

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

ChildResult RunChild(const std::string& program, const fs::path& work, const std::vector<std::string>& args) {
  ChildResult result;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid =
      lumbrin::test::SpawnWithFiles(program, args, "/dev/null", work / "stdout.txt", work / "stderr.txt");
  if (pid < 0) return result;
  // The peak is read while it runs: the ru_maxrss that wait4 gives also
  // counts the memory of this process, which the child shared until its
  // exec. Its CPU times are the child's own.
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
    result.peakKb = std::max(result.peakKb, PeakKb(pid));
    ::usleep(5000);
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.userSeconds = Seconds(usage.ru_utime);
  result.systemSeconds = Seconds(usage.ru_stime);
  std::ifstream out(work / "stdout.txt");
  std::ostringstream text;
  text << out.rdbuf();
  result.out = text.str();
  return result;
}

// LUMBRIN_EXPORT_PROGRAM names another build of the exporter to measure
// (an earlier one, for a before-and-after), else the one built with this.
std::string ExporterPath() {
  const char* other = std::getenv("LUMBRIN_EXPORT_PROGRAM");
  return other != nullptr && other[0] != '\0' ? other : LUMBRIN_EXPORT_PATH;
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
    if (tls)
      return SSL_write(tls.get(), data.data(), static_cast<int>(data.size())) ==
             static_cast<int>(data.size());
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
        if (n <= 0)
          total = -1;
        else
          answer.append(buffer, static_cast<std::size_t>(n));
      }
      if (total >= 0)
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    }
  }
  tls.reset();
  ::close(fd);
  return total < 0 ? -1 : total / count;
}

// The options both programs take; `jobs` 0: the exporter's default (10).
std::vector<std::string> ClientArgs(const lumbrin::fake::FakeGallery& fake, const fs::path& cookie,
                                    const fs::path& out, int jobs) {
  std::vector<std::string> args{
      "--cookie-file", cookie.string(), "--out",  out.string(),
      "--service",     fake.baseUrl(),  "--jobs", std::to_string(jobs == 0 ? 10 : jobs)};
  if (!fake.caFile().empty() && fake.baseUrl().rfind("https:", 0) == 0) {
    args.push_back("--ca-file");
    args.push_back(fake.caFile());
  }
  return args;
}

std::vector<std::string> ExportArgs(const lumbrin::fake::FakeGallery& fake, const fs::path& cookie,
                                    const fs::path& out, int jobs) {
  std::vector<std::string> args = ClientArgs(fake, cookie, out, jobs);
  args.push_back("--json");
  args.push_back("--quiet");
  return args;
}

// One client's run over a scenario: the time the client itself counted (the
// session check and the listing included: that is what the user waits for),
// what the whole process cost, and the connections the fake accepted.
struct Run {
  double seconds = 0;
  double pictures = 0;
  double cpuUser = 0;
  double cpuSystem = 0;
  long peakKb = 0;
  unsigned long long connections = 0;
  std::size_t requests = 0;
  double firstSaved = -1;
  double listedBy = 0;
};

// Runs lumbrin-export (`reference` false) or reference-client once against
// a new fake of `options`; nullopt (with the reason on stderr) on failure.
// `firstRun`, when given: the exporter runs twice into the same folder, the
// first run goes there and the second (the re-run) is the one returned.
std::optional<Run> RunClient(const fs::path& work, const lumbrin::fake::FakeGalleryOptions& options, int jobs,
                             bool reference, std::optional<Run>* firstRun = nullptr) {
  lumbrin::fake::FakeGallery fake(options);
  if (!fake.start()) {
    std::fprintf(stderr, "cannot start the fake service\n");
    return std::nullopt;
  }
  const fs::path cookie = work / "cookie.txt";
  std::ofstream(cookie) << fake.validCookie() << "\n";
  // Each run saves into a folder of its own, all removed when the bench
  // ends. On ext4 without a journal (as on the machines these figures come
  // from) making a file steps over every inode freed in the last minute, so
  // removing a run's thousands of files right before the next run would
  // bill that scan to the next run, and to the exporter alone.
  static int runNumber = 0;
  const fs::path out = work / ("out-" + std::to_string(++runNumber));
  const std::string program = reference ? REFERENCE_CLIENT_PATH : ExporterPath();
  const std::vector<std::string> args =
      reference ? ClientArgs(fake, cookie, out, jobs) : ExportArgs(fake, cookie, out, jobs);
  std::size_t requestsBefore = 0;
  unsigned long long connectionsBefore = 0;
  ChildResult child = RunChild(program, work, args);
  const auto fetchedAll = [&](const ChildResult& ran) {
    if (ran.status == 0 && JsonNumber(ran.out, "seconds") > 0) return true;
    std::fprintf(stderr, "%s failed (exit %d)\n", reference ? "reference-client" : "lumbrin-export",
                 ran.status);
    return false;
  };
  if (firstRun != nullptr) {
    if (!fetchedAll(child)) return std::nullopt;
    *firstRun = Run{};
    Run& first = **firstRun;
    first.seconds = JsonNumber(child.out, "seconds");
    first.pictures = static_cast<double>(fake.pictures().size());
    first.cpuUser = child.userSeconds;
    first.cpuSystem = child.systemSeconds;
    first.peakKb = child.peakKb;
    first.connections = fake.connectionsAccepted();
    first.requests = fake.requests().size();
    requestsBefore = fake.requests().size();
    connectionsBefore = fake.connectionsAccepted();
    child = RunChild(program, work, args);
  }
  if (!fetchedAll(child)) return std::nullopt;
  const double seconds = JsonNumber(child.out, "seconds");
  Run run;
  run.seconds = seconds;
  run.pictures = reference ? JsonNumber(child.out, "pictures") : static_cast<double>(fake.pictures().size());
  if (reference && run.pictures != static_cast<double>(fake.pictures().size())) {
    std::fprintf(stderr, "reference-client fetched %.0f of %zu pictures\n", run.pictures,
                 fake.pictures().size());
    return std::nullopt;
  }
  run.cpuUser = child.userSeconds;
  run.cpuSystem = child.systemSeconds;
  run.peakKb = child.peakKb;
  run.connections = fake.connectionsAccepted() - connectionsBefore;
  run.requests = fake.requests().size() - requestsBefore;
  if (!reference) {
    run.firstSaved = JsonNumber(child.out, "firstSavedSeconds");
    run.listedBy = JsonNumber(child.out, "checkSeconds") + JsonNumber(child.out, "listingSeconds");
  }
  return run;
}

const Run& Median(std::vector<Run>& runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

double LoadAverage() {
  double load[1] = {-1};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// CPU per picture in microseconds, "user+system".
std::string CpuText(const Run& run) {
  char text[48];
  std::snprintf(text, sizeof text, "%.0f+%.0f", 1e6 * run.cpuUser / run.pictures,
                1e6 * run.cpuSystem / run.pictures);
  return text;
}

int Scale(const fs::path& work) {
  std::printf("scale: 100 pictures a day of 1-8 kB, no latency, --jobs 10 (load average %.2f)\n",
              LoadAverage());
  std::printf("%8s %-16s %10s %12s %16s %10s %10s\n", "pictures", "client", "seconds", "pictures/s",
              "CPU us/picture", "peak MB", "requests");
  // Three runs of each size, the sizes taking turns, and the run of median
  // CPU shown with the range: one run of 10,000 takes two seconds and its
  // CPU varies by a tenth and more on a shared virtual machine, and the
  // machine's state drifts over the minutes of the bench (the disk's
  // write-back of earlier runs' files, other guests), so running all of one
  // size before the other billed the drift to the size.
  constexpr int kSizes[] = {10000, 100000};
  constexpr int kScaleRuns = 3;
  struct SizeRuns {
    std::vector<Run> firsts;
    std::vector<Run> reruns;
    std::vector<Run> references;
  };
  SizeRuns sizes[std::size(kSizes)];
  for (int r = 0; r < kScaleRuns; ++r) {
    for (std::size_t s = 0; s < std::size(kSizes); ++s) {
      lumbrin::fake::FakeGalleryOptions options;
      options.days = kSizes[s] / 100;
      options.picturesPerDay = 100;
      options.minSize = 1000;
      options.maxSize = 8000;
      std::optional<Run> first;
      const std::optional<Run> rerun = RunClient(work, options, 0, false, &first);
      if (first && rerun) {
        sizes[s].firsts.push_back(*first);
        sizes[s].reruns.push_back(*rerun);
      }
      if (auto reference = RunClient(work, options, 0, true)) sizes[s].references.push_back(*reference);
    }
  }
  const auto cpuOf = [](const Run& run) { return (run.cpuUser + run.cpuSystem) / run.pictures; };
  for (std::size_t s = 0; s < std::size(kSizes); ++s) {
    const int pictures = kSizes[s];
    const auto print = [pictures, &cpuOf](const char* client, std::vector<Run> runs) {
      if (runs.size() != kScaleRuns) {
        std::printf("%8d %-16s failed\n", pictures, client);
        return;
      }
      std::sort(runs.begin(), runs.end(), [&](const Run& a, const Run& b) { return cpuOf(a) < cpuOf(b); });
      const Run& run = runs[runs.size() / 2];
      std::printf("%8d %-16s %10.2f %12.0f %16s %10.1f %10zu  (%.0f us CPU in all, runs %.0f-%.0f)\n",
                  pictures, client, run.seconds, run.pictures / run.seconds, CpuText(run).c_str(),
                  static_cast<double>(run.peakKb) / 1024.0, run.requests, 1e6 * cpuOf(run),
                  1e6 * cpuOf(runs.front()), 1e6 * cpuOf(runs.back()));
    };
    print("exporter", sizes[s].firsts);
    print("exporter re-run", sizes[s].reruns);
    print("reference", sizes[s].references);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = fs::temp_directory_path() / ("lumbrin-export-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  if (argc > 1 && std::string(argv[1]) == "--scale") {
    const int status = Scale(work);
    fs::remove_all(work);
    return status;
  }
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
      std::printf(
          "an answer of the fake service as a bare client sees it over %-5s: %.2f ms (the bound assumes %d "
          "ms)\n",
          https ? "HTTPS" : "HTTP", BareAnswerMs(port, 100, https ? fake.caFile() : std::string()),
          kLatencyMs);
    }
  }
  std::printf(
      "export, 25 pictures a day, %d ms per answer, %d ms per new connection, %d requests per connection;\n"
      "bound = jobs / (3 x %d ms); CPU in microseconds per picture, user+system; load average %.2f\n",
      kLatencyMs, kConnectDelayMs, lumbrin::fake::FakeGalleryOptions{}.keepAliveMaxCount, kLatencyMs,
      LoadAverage());
  // Each scenario runs kRuns times, the two clients taking turns: one run on
  // a shared virtual machine varies by a few tenths of a percent. The run of
  // the median time is shown, with the range of the exporter's shares.
  constexpr int kRuns = 3;
  std::printf("%6s %4s %6s %7s %12s %8s %6s %11s %11s %9s %9s %7s %7s %10s\n", "scheme", "jobs", "pics",
              "share", "share range", "ref", "ratio", "CPU", "ref CPU", "peak MB", "ref MB", "conns", "ref",
              "listed by");
  for (const bool https : {false, true}) {
    for (const Scenario& scenario : kScenarios) {
      std::vector<Run> runs;
      std::vector<Run> references;
      const double bound = scenario.jobs / (3 * kLatencyMs / 1000.0);
      lumbrin::fake::FakeGalleryOptions options;
      options.days = scenario.days;
      options.picturesPerDay = 25;
      options.minSize = 1000;
      options.maxSize = 8000;
      options.latencyMs = kLatencyMs;
      options.connectDelayMs = kConnectDelayMs;
      options.https = https;
      for (int r = 0; r < kRuns; ++r) {
        if (auto run = RunClient(work, options, scenario.jobs, false)) runs.push_back(*run);
        if (auto run = RunClient(work, options, scenario.jobs, true)) references.push_back(*run);
      }
      if (runs.size() != kRuns || references.size() != kRuns) {
        std::printf("%6s %4d: failed\n", https ? "https" : "http", scenario.jobs);
        continue;
      }
      const auto share = [bound](const Run& run) { return 100 * run.pictures / run.seconds / bound; };
      const Run& median = Median(runs);
      const Run& reference = Median(references);
      char rangeText[32];
      std::snprintf(rangeText, sizeof rangeText, "%.1f-%.1f%%", share(runs.back()), share(runs.front()));
      std::printf("%6s %4d %6.0f %6.1f%% %12s %7.1f%% %5.1f%% %11s %11s %9.1f %9.1f %7llu %7llu %8.2f s\n",
                  https ? "https" : "http", scenario.jobs, median.pictures, share(median), rangeText,
                  share(reference), 100 * share(median) / share(reference), CpuText(median).c_str(),
                  CpuText(reference).c_str(), static_cast<double>(median.peakKb) / 1024.0,
                  static_cast<double>(reference.peakKb) / 1024.0, median.connections, reference.connections,
                  median.listedBy);
      std::fflush(stdout);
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
    const ChildResult run = RunChild(ExporterPath(), work, ExportArgs(fake, cookie, out, 4));
    std::printf(
        "four 200 MB files: exit %d, %.1f s, %.0f MB/s, peak resident memory of the exporter %.1f MB\n",
        run.status, run.seconds, 800.0 / run.seconds, static_cast<double>(run.peakKb) / 1024.0);
    fs::remove_all(out);
  }
  fs::remove_all(work);
  return 0;
}
