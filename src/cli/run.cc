#include "cli/run.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>

#include "cli/options.h"
#include "cli/progress.h"
#include "cli/prompt.h"
#include "cli/report.h"
#include "cookies/cookie_input.h"
#include "export/exporter.h"
#include "export/verify.h"
#include "gallery/service.h"

namespace lumbrin::cli {
namespace {

// The terminal side of a run: warnings on stderr (around the live line),
// the progress line, --list-only's lines and --verify's findings on stdout.
class TerminalEvents final : public exporter::ExportEvents, public exporter::VerifyEvents {
public:
  TerminalEvents(const ExportIo& io, const ExportOptions& options) : io_(io), options_(options) {}
  ~TerminalEvents() override { progressEnded(); }

  void warn(const std::string& message) override {
    std::lock_guard lock(mutex_);
    const std::string line = "lumbrin-export: " + message + "\n";
    if (progress_ && !options_.quiet) {
      progress_->message(line);
    } else {
      io_.err << line << std::flush;
    }
  }
  void listed(const ListLine& line) override {
    WriteListLine(io_.out, line, options_.json);
    io_.out << std::flush;
  }
  void progressStarted(const ProgressCounters& counters) override {
    const bool verifying = counters.phase.load() == RunPhase::Verifying;
    // A check draws only the live line: its findings are the plain output.
    const ProgressReporter::Mode mode = options_.quiet      ? ProgressReporter::Mode::Off
                                        : io_.errIsTerminal ? ProgressReporter::Mode::Live
                                        : verifying         ? ProgressReporter::Mode::Off
                                                            : ProgressReporter::Mode::Plain;
    std::lock_guard lock(mutex_);
    progress_ = std::make_unique<ProgressReporter>(io_.err, mode,
                                                   std::chrono::milliseconds(options_.progressIntervalMs), counters);
    progress_->start();
  }
  void downloadsStarted() override {
    std::lock_guard lock(mutex_);
    if (progress_) progress_->downloadsStarted();
  }
  void progressEnded() override {
    std::lock_guard lock(mutex_);
    if (progress_) progress_->stop();
    progress_.reset();
  }
  void found(const exporter::BadFile& bad) override {
    if (options_.json) return;  // listed in the one object at the end
    const auto write = [&] {
      WriteBadFileLine(io_.out, bad);
      io_.out << std::flush;
    };
    std::lock_guard lock(mutex_);
    if (progress_) {
      progress_->interject(write);
    } else {
      write();
    }
  }

private:
  const ExportIo& io_;
  const ExportOptions& options_;
  std::mutex mutex_;
  std::unique_ptr<ProgressReporter> progress_;
};

// A session that ends within a week is said before the run: a long export
// may outlast it.
void WarnOfExpiry(exporter::ExportEvents& events, std::int64_t expires, std::int64_t now) {
  constexpr std::int64_t kWeek = 7 * 86400;
  if (expires <= 0 || expires - now > kWeek) return;
  events.warn("the session cookie expires on " + cookies::ExpiryText(expires) +
              "; sign in again before then for a fresh cookie");
}

int Usage(const ExportIo& io, const std::string& error) {
  io.err << "lumbrin-export: " << error << "\n"
         << "Try 'lumbrin-export --help'.\n"
         << std::flush;
  return kExitUsage;
}

int Run(const ExportOptions& options, const ExportIo& io, CancelToken& stop) {
  TerminalEvents events(io, options);
  if (options.verify) {
    const exporter::VerifyResult result = exporter::RunVerify(options, events, &stop);
    if (result.report) WriteVerifyReport(io.out, options.outDir, *result.report, options.json);
    io.out << std::flush;
    return result.exitCode;
  }
  cookies::CookieSource source{options.cookieFile, options.cookiesFromBrowser, options.serviceUrl, {}};
  if (io.inIsTerminal) source.prompt = [&] { return ReadHiddenLine(io.err, &stop); };
  const cookies::ObtainedCookie cookie = cookies::ObtainCookie(source, io.in);
  if (cookie.interrupted) return kExitInterrupted;
  for (const std::string& warning : cookie.warnings) events.warn(warning);
  if (!cookie.problem.empty()) {
    events.warn(cookie.problem);
    return kExitCookie;
  }
  WarnOfExpiry(events, cookie.sessionExpires, static_cast<std::int64_t>(std::time(nullptr)));
  const exporter::ExportResult result = exporter::RunExportEngine(options, cookie.cookie, events, stop, io.session);
  if (result.summary) {
    Summary summary = *result.summary;
    summary.sessionExpires = cookie.sessionExpires;
    if (summary.sessionExpired) {
      events.warn("the session expired after " + std::to_string(summary.saved) +
                  " saved: sign in again in the browser, copy a fresh cookie and run the same command again");
    } else if (!summary.unreachable.empty()) {
      events.warn("the service at " + options.serviceUrl + " cannot be reached (" + summary.unreachable +
                  "); the export stopped, run the same command again later");
    }
    if (options.json) {
      WriteSummaryJson(io.out, summary);
    } else {
      WriteSummaryText(io.out, summary);
    }
  }
  io.out << std::flush;
  return result.exitCode;
}

}  // namespace

int RunExport(const std::vector<std::string>& args, const ExportIo& io) {
  try {
    const ParseResult parsed = ParseOptions(args, DefaultServiceUrl());
    if (!parsed.options) return Usage(io, parsed.error);
    const ExportOptions& options = *parsed.options;
    if (options.help || options.version) {
      io.out << (options.help ? UsageText() : VersionText()) << std::flush;
      return kExitOk;
    }
    // A certificate file that cannot be read would otherwise only show as
    // every request failing with an untrusted certificate.
    if (!options.caFile.empty()) {
      if (const std::string problem = cookies::UnreadableFileProblem(options.caFile); !problem.empty()) {
        return Usage(io, "--ca-file " + options.caFile + " cannot be read (" + problem + ")");
      }
    }
    CancelToken ownStop;
    return Run(options, io, io.stop != nullptr ? *io.stop : ownStop);
  } catch (const std::exception& error) {
    // Out of memory or the like; the message never holds the cookie.
    io.err << "lumbrin-export: internal error: " << error.what() << "\n" << std::flush;
    return kExitInternal;
  }
}

int RunExport(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return RunExport(args, ExportIo{in, out, err});
}

}  // namespace lumbrin::cli
