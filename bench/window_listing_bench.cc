// The window's listing of a large account, against lumbrin-export's
// --list-only on the same account.
//
// For 10,000 and 100,000 pictures (100 a day, the fake service in-process,
// no latency) it runs the real window offscreen in a child process of its
// own, so each size's memory is its own: "获取所有图片" until the list shows
// every row. It prints the time per listed picture, the exporter's
// --list-only time for the same account (with its default jobs), the
// window's peak resident memory (VmHWM, the fake service's data included)
// and its growth over the listing, the longest time the GUI thread did not
// dispatch its events while the list was followed to its end, and how long
// "暂停获取" took and how many rows came after it in a second listing paused
// half way.
//
//   window_listing_bench                      both sizes, with the exporter
//   window_listing_bench --window N [--screenshot FILE]
//                                             the window only (a child's run)

#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "fake_gallery.h"
#include "gallery/listing.h"
#include "http/web_request.h"
#include "support/spawn_child.h"

namespace {

namespace fs = std::filesystem;
constexpr int kPicturesPerDay = 100;

// A line of /proc/<pid>/status, in kB; 0 when unknown.
long StatusKb(const std::string& pid, const char* field) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

lumbrin::fake::FakeGalleryOptions Account(int pictures) {
  lumbrin::fake::FakeGalleryOptions options;
  options.days = (pictures + kPicturesPerDay - 1) / kPicturesPerDay;
  options.picturesPerDay = kPicturesPerDay;
  // Small files: the fake digests each file when it first lists it, which
  // is the fake's work, not the client's.
  options.minSize = 1000;
  options.maxSize = 1000;
  return options;
}

QString Ui(const char* utf8) {
  return QString::fromUtf8(utf8);
}

// Runs the event loop until `done` holds or `limitMs` passes; false then.
template <class Pred>
bool RunUntil(Pred done, int limitMs) {
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
  check.start(5);
  loop.exec();
  return done();
}

int RunWindow(int argc, char** argv, int pictures, const char* screenshot) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  lumbrin::fake::FakeGallery fake(Account(pictures));
  if (!fake.start()) {
    std::fprintf(stderr, "cannot start the fake service\n");
    return 1;
  }
  const fs::path folder = fs::temp_directory_path() / ("lumbrin-window-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  lumbrin::WebSession session;
  lumbrin::MainWindowOptions options;
  options.service.baseUrl = fake.baseUrl();
  options.service.session = &session;
  options.workers.listing = [](lumbrin::Host& host) { lumbrin::ListAllPictures(host); };
  options.programDir = folder;
  options.trayAvailable = [] { return false; };
  options.askServiceUrl = [](const QString&) { return std::nullopt; };
  int result = 0;
  {
    lumbrin::MainWindow window(std::move(options));
    window.show();
    window.findChild<QPlainTextEdit*>(Ui("输入cookie框"))
        ->setPlainText(QString::fromStdString(fake.validCookie()));
    auto* listAll = window.findChild<QAbstractButton*>(Ui("按钮1"));
    auto* pause = window.findChild<QAbstractButton*>(Ui("按钮3"));
    QTreeView* list = window.pictureList();
    const std::string self = std::to_string(::getpid());
    (void)RunUntil([] { return false; }, 200);  // the window settles
    const long baselineKb = StatusKb(self, "VmRSS:");

    // The GUI thread's longest pause between two ticks of a 10 ms timer,
    // while the list is followed to its end as a user scrolling along would.
    QElapsedTimer sinceTick;
    qint64 longestStallMs = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      longestStallMs = std::max(longestStallMs, sinceTick.restart() - 10);
      list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    });
    bool shot = screenshot == nullptr;
    const auto allShown = [&] {
      if (!shot && window.rows() >= pictures / 2) {
        shot = window.grab().save(QString::fromLocal8Bit(screenshot));
        if (!shot) std::fprintf(stderr, "cannot save %s\n", screenshot);
        shot = true;
      }
      const lumbrin::ThreadHandle& listing = window.listingThread();
      return listing && listing->finished() && list->model()->rowCount() == window.rows();
    };
    const auto start = std::chrono::steady_clock::now();
    sinceTick.start();
    tick.start(10);
    listAll->click();
    const bool finished = RunUntil(allShown, 600000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tick.stop();
    const long peakKb = StatusKb(self, "VmHWM:");
    const int rows = window.rows();

    // A second listing, paused half way.
    listAll->click();
    (void)RunUntil([&] { return window.rows() >= pictures / 2; }, 600000);
    const lumbrin::ThreadHandle listing = window.listingThread();
    const auto pressed = std::chrono::steady_clock::now();
    pause->click();
    const double pauseMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pressed).count();
    const int atPause = window.rows();
    (void)RunUntil([&] { return listing->finished(); }, 10000);
    const double endedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pressed).count();
    (void)RunUntil([] { return false; }, 100);
    const int afterPause = window.rows() - atPause;

    std::printf(
        "rows=%d finished=%d seconds=%.3f peak_kb=%ld baseline_kb=%ld stall_ms=%lld pause_ms=%.2f "
        "ended_ms=%.1f rows_after_pause=%d\n",
        rows, finished ? 1 : 0, seconds, peakKb, baselineKb, static_cast<long long>(longestStallMs), pauseMs,
        endedMs, afterPause);
    std::printf("title=%s\n", window.windowTitle().toStdString().c_str());
    result = finished && rows == pictures ? 0 : 1;
  }
  fs::remove_all(folder);
  return result;
}

struct Child {
  int status = -1;
  double seconds = 0;
  long peakKb = 0;
  std::string out;
};

Child Run(const std::string& program, const std::vector<std::string>& args, const fs::path& work) {
  Child child;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid =
      lumbrin::test::SpawnWithFiles(program, args, "/dev/null", work / "out.txt", work / "err.txt");
  if (pid < 0) return child;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    child.peakKb = std::max(child.peakKb, StatusKb(std::to_string(pid), "VmHWM:"));
    ::usleep(10000);
  }
  child.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  child.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream out(work / "out.txt");
  std::ostringstream text;
  text << out.rdbuf();
  child.out = text.str();
  return child;
}

double Field(const std::string& out, const std::string& name) {
  const auto pos = out.find(name + "=");
  return pos == std::string::npos ? -1 : std::atof(out.c_str() + pos + name.size() + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--window") == 0) {
    const char* screenshot = argc >= 5 && std::strcmp(argv[3], "--screenshot") == 0 ? argv[4] : nullptr;
    return RunWindow(argc, argv, std::atoi(argv[2]), screenshot);
  }
  const fs::path work = fs::temp_directory_path() / ("lumbrin-listing-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::printf(
      "listing %d pictures a day, no latency; the window offscreen against lumbrin-export --list-only\n",
      kPicturesPerDay);
  std::printf("%9s %10s %10s %10s %7s %10s %10s %9s %9s %9s %10s\n", "pictures", "window", "per pic",
              "export", "ratio", "win peak", "growth", "exp peak", "stall", "pause", "after it");
  int failures = 0;
  for (const int pictures : {10000, 100000}) {
    const Child window = Run(self, {"--window", std::to_string(pictures)}, work);
    if (window.status != 0 || Field(window.out, "rows") != pictures) {
      std::printf("%9d window run failed (exit %d): %s\n", pictures, window.status, window.out.c_str());
      ++failures;
      continue;
    }
    lumbrin::fake::FakeGallery fake(Account(pictures));
    if (!fake.start()) return 1;
    const fs::path cookie = work / "cookie.txt";
    std::ofstream(cookie) << fake.validCookie() << "\n";
    const Child exporter = Run(LUMBRIN_EXPORT_PATH,
                               {"--cookie-file", cookie.string(), "--out", (work / "out").string(),
                                "--service", fake.baseUrl(), "--list-only", "--quiet"},
                               work);
    if (exporter.status != 0) {
      std::printf("%9d export --list-only failed (exit %d)\n", pictures, exporter.status);
      ++failures;
      continue;
    }
    const double seconds = Field(window.out, "seconds");
    const double peakMb = Field(window.out, "peak_kb") / 1024;
    const double growthMb = (Field(window.out, "peak_kb") - Field(window.out, "baseline_kb")) / 1024;
    std::printf("%9d %8.2f s %7.1f us %8.2f s %6.2fx %7.1f MB %7.1f MB %6.1f MB %6.0f ms %6.2f ms %10.0f\n",
                pictures, seconds, seconds / pictures * 1e6, exporter.seconds, seconds / exporter.seconds,
                peakMb, growthMb, static_cast<double>(exporter.peakKb) / 1024, Field(window.out, "stall_ms"),
                Field(window.out, "pause_ms"), Field(window.out, "rows_after_pause"));
    std::fflush(stdout);
  }
  std::printf(
      "window: \"获取所有图片\" until the list shows every row; export: the whole process; ratio = window / "
      "export (at most 2 asked); win peak: the window's VmHWM, the fake service included; growth: over the "
      "listing; stall: the GUI thread's longest time without dispatching while following the list; pause: "
      "\"暂停获取\" returning, half way through a second listing; after it: rows that came later\n");
  fs::remove_all(work);
  return failures == 0 ? 0 : 1;
}
