/*
 * Runs one lumbrin-export invocation. RunExport parses the arguments and answers help, version and
 * status itself. It checks --ca-file and passes everything else to Run. Run opens the optional
 * log, then either runs the check and prints its report, or gets the cookie, warns of a near
 * expiry, runs the export engine and prints the dry-run total and the summary. TerminalEvents
 * takes the engine's callbacks and, behind one mutex, routes warnings and findings through the
 * progress reporter so they stay apart from the live line. EndOfRun writes the closing log lines
 * and runs the notify command once per event.
 */
#include "cli/run.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>

#include "cli/notify.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/prompt.h"
#include "cli/report.h"
#include "cli/run_log.h"
#include "cli/status.h"
#include "cookies/cookie_input.h"
#include "export/exporter.h"
#include "export/run_record.h"
#include "export/verify.h"
#include "gallery/service.h"
#include "lumbrin_version.h"

namespace lumbrin::cli {
namespace {

using exporter::Printable;

// The terminal side of a run: warnings on stderr (around the live line),
// the progress line, --list-only's lines and --verify's findings on stdout.
class TerminalEvents final : public exporter::ExportEvents, public exporter::VerifyEvents {
public:
  // The log's verbose lines reach stderr through terminalLine, so they share the mutex and the
  // progress line with warnings.
  TerminalEvents(const ExportIo& io, const CliOptions& options)
      : io_(io),
        options_(options),
        log_(options.verbosity, options.serviceUrl, [this](const std::string& line) { terminalLine(line); }) {
  }
  // Stops and releases any progress reporter still running when the events go out of scope, for
  // example after an early return on a cookie problem.
  ~TerminalEvents() override { progressEnded(); }

  // Each warning goes to the log file escaped and to stderr as given, with the program prefix,
  // through terminalLine.
  void warn(const std::string& message) override {
    log_.event("warning: " + Printable(message));
    terminalLine("lumbrin-export: " + message + "\n");
  }
  // Each --list-only line is flushed at once, so a reader of a pipe sees lines as they come.
  void listed(const ListLine& line) override {
    WriteListLine(io_.out, line, options_.json);
    io_.out << std::flush;
  }
  // Besides the line, keeps the totals for WriteDryRunTotal. A picture of unknown size counts as
  // unsized instead of adding bytes: sizes 100, none and 50 give 3 pictures, 150 bytes and 1
  // unsized.
  void wouldFetch(const exporter::FetchLine& line) override {
    WriteDryRunLine(io_.out, line, options_.json);
    io_.out << std::flush;
    ++dryRun_.pictures;
    if (line.size)
      dryRun_.bytes += *line.size;
    else
      ++dryRun_.unsized;
  }
  // Goes only to the log file, at any verbosity, since event() never prints to the terminal.
  void throttleWait(std::chrono::milliseconds pause, const std::string& reason) override {
    log_.event("throttled by the service (" + Printable(reason) + "): every request waits " +
               std::to_string(pause.count()) + " ms");
  }
  // Shown only at -vv: detail() returns below level 2, and above it writes both the file and
  // stderr.
  void retrying(int retry, int retries, std::chrono::milliseconds delay, const std::string& reason) override {
    log_.detail(2, "retry " + std::to_string(retry) + " of " + std::to_string(retries) + " in " +
                       std::to_string(delay.count()) + " ms: " + Printable(reason));
  }
  // Null at verbosity 0, so no per-request lines are made.
  RequestObserver* requestObserver() override { return log_.verbosity() > 0 ? &log_ : nullptr; }
  [[nodiscard]] RunLog& log() { return log_; }
  [[nodiscard]] const DryRunTotals& dryRunTotals() const { return dryRun_; }
  // Quiet turns the line off and a terminal stderr gets the live line. Otherwise an export gets
  // plain lines, and a check gets none, so a piped --verify prints only its findings.
  void progressStarted(const ProgressCounters& counters) override {
    const bool verifying = counters.phase.load() == RunPhase::Verifying;
    // A check draws only the live line: its findings are the plain output.
    const ProgressReporter::Mode mode = options_.quiet      ? ProgressReporter::Mode::Off
                                        : io_.errIsTerminal ? ProgressReporter::Mode::Live
                                        : verifying         ? ProgressReporter::Mode::Off
                                                            : ProgressReporter::Mode::Plain;
    std::lock_guard lock(mutex_);
    progress_ = std::make_unique<ProgressReporter>(
        io_.err, mode, std::chrono::milliseconds(options_.progressIntervalMs), counters);
    progress_->start();
  }
  void downloadsStarted() override {
    std::lock_guard lock(mutex_);
    if (progress_) progress_->downloadsStarted();
  }
  // A second call, such as the one from the destructor, finds progress_ null and does nothing.
  void progressEnded() override {
    std::lock_guard lock(mutex_);
    if (progress_) progress_->stop();
    progress_.reset();
  }
  void found(const exporter::BadFile& bad) override {
    if (options_.json) return;  // listed in the one object at the end
    // While a reporter exists, the write is handed to it through interject so the finding and the
    // progress line don't mix. The lock keeps progressEnded from destroying the reporter
    // meanwhile.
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
  // A whole line on stderr, around the live progress line.
  void terminalLine(const std::string& line) {
    std::lock_guard lock(mutex_);
    // With --quiet the reporter is in Off mode, so lines skip it and go straight to stderr.
    if (progress_ && !options_.quiet) {
      progress_->message(line);
    } else {
      io_.err << line << std::flush;
    }
  }

  const ExportIo& io_;
  const ExportOptions& options_;
  std::mutex mutex_;
  std::unique_ptr<ProgressReporter> progress_;
  RunLog log_;
  DryRunTotals dryRun_;  // listed() comes from one thread
};

// A session that ends within a week is said before the run: a long export
// may outlast it.
void WarnOfExpiry(exporter::ExportEvents& events, std::int64_t expires, std::int64_t now) {
  // Warns only for a known expiry (positive) at most 604800 s ahead; a past expiry also warns, as
  // the difference is then negative. With now 1000, an expiry of 605800 warns and 605801 does not.
  constexpr std::int64_t kWeek = 7 * 86400;
  if (expires <= 0 || expires - now > kWeek) return;
  events.warn("the session cookie expires on " + cookies::ExpiryText(expires) +
              "; sign in again before then for a fresh cookie");
}

// One error line and the --help hint on stderr, then the usage exit code.
int Usage(const ExportIo& io, const std::string& error) {
  io.err << "lumbrin-export: " << error << "\n"
         << "Try 'lumbrin-export --help'.\n"
         << std::flush;
  return kExitUsage;
}

// The log's and the notify command's part of a run's end.
void EndOfRun(const CliOptions& options, TerminalEvents& events, int exitCode, const Summary* summary,
              std::int64_t sessionExpires) {
  RunLog& log = events.log();
  if (summary != nullptr) {
    // Each day that could not be listed and each failed picture gets its own line; texts from the
    // service are escaped.
    for (const exporter::FailedDay& day : summary->unlistedDays) {
      log.event("day " + Printable(day.day) + " could not be listed: " + Printable(day.reason));
    }
    for (const exporter::FailedPicture& picture : summary->failed) {
      log.event("failed: " + Printable(picture.name) + " (id " + Printable(picture.id) +
                "): " + Printable(picture.reason));
    }
    if (summary->sessionExpired)
      log.event("session expired after " + std::to_string(summary->saved) + " saved");
    if (!summary->unreachable.empty()) log.event("service unreachable: " + Printable(summary->unreachable));
  }
  // A session cookie expiring soon was a warning, logged as such.
  const std::time_t now = std::time(nullptr);
  // With a summary, the duration (one decimal) and the counts follow, e.g. "run ended: exit 0 (…)
  // in 12.3 s: 40 listed, 38 saved, 2 already there, 0 failed, 0 no longer on the service (kept)".
  std::string end =
      "run ended: exit " + std::to_string(exitCode) + " (" + exporter::RunResultWord(exitCode, summary) + ")";
  if (summary != nullptr) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", summary->seconds);
    end += " in " + std::string(seconds) + " s: " + std::to_string(summary->listed) + " listed, " +
           std::to_string(summary->saved) + " saved, " + std::to_string(summary->alreadyThere) +
           " already there, " + std::to_string(summary->failed.size()) + " failed, " +
           std::to_string(summary->noLongerListed.size()) + " no longer on the service (kept)";
  }
  log.event(end);
  // No notification without a notify command, nor for --list-only or --dry-run.
  if (options.notifyCmd.empty() || options.listOnly || options.dryRun) return;
  const auto argv = SplitCommand(options.notifyCmd);
  if (!argv) return;  // checked with the options
  // NotifyEvents picks the events, getting true for notifyOn Always. The command runs once per
  // event; a failing command only warns and leaves the exit code as it is.
  for (const std::string& event :
       NotifyEvents(exitCode, summary, sessionExpires, now, options.notifyOn == NotifyOn::Always)) {
    // Saved and failed counts are 0 when the run ended before the engine gave a summary.
    NotifyFacts facts{event,
                      exitCode,
                      summary ? summary->saved : 0,
                      summary ? static_cast<std::int64_t>(summary->failed.size()) : 0,
                      options.outDir,
                      options.profile,
                      sessionExpires};
    log.event("notify: " + event);
    if (const std::string problem = RunNotifyCommand(*argv, facts); !problem.empty()) events.warn(problem);
  }
}

int Run(const CliOptions& cliOptions, const ExportIo& io, CancelToken& stop) {
  // A copy, so sessionExpires can be set below without touching the caller's options.
  ExportOptions options = cliOptions;
  TerminalEvents events(io, cliOptions);
  // A log that cannot be opened only warns; the run goes on.
  if (!cliOptions.logFile.empty()) {
    if (const std::string problem = events.log().open(cliOptions.logFile); !problem.empty()) {
      events.warn("cannot open the log file " + cliOptions.logFile + " (" + problem +
                  "); going on without it");
    }
  }
  // The check needs no cookie and writes no run-started line; its report is printed only when it
  // produced one.
  if (options.verify) {
    const exporter::VerifyResult result = exporter::RunVerify(options, events, &stop);
    if (result.report) WriteVerifyReport(io.out, options.outDir, *result.report, options.json);
    io.out << std::flush;
    return result.exitCode;
  }
  // List-only and dry runs write no run lines to the log and never notify.
  const bool logged = !options.listOnly && !options.dryRun;
  if (logged) {
    events.log().event("run started: lumbrin-export " LUMBRIN_VERSION ", profile " +
                       (cliOptions.profile.empty() ? std::string("(none)") : cliOptions.profile) +
                       ", folder " + Printable(options.outDir));
  }
  cookies::CookieSource source{options.cookieFile, options.cookiesFromBrowser, options.serviceUrl, {}};
  // The prompt is set only when stdin is a terminal, and the cancel token can interrupt it.
  if (io.inIsTerminal) source.prompt = [&] { return ReadHiddenLine(io.err, &stop); };
  const cookies::ObtainedCookie cookie = cookies::ObtainCookie(source, io.in);
  // An interrupted prompt ends the run with the interrupted code, logged without a summary.
  if (cookie.interrupted) {
    if (logged) EndOfRun(cliOptions, events, kExitInterrupted, nullptr, 0);
    return kExitInterrupted;
  }
  for (const std::string& warning : cookie.warnings) events.warn(warning);
  if (!cookie.problem.empty()) {
    events.warn(cookie.problem);
    if (logged) EndOfRun(cliOptions, events, kExitCookie, nullptr, 0);
    return kExitCookie;
  }
  WarnOfExpiry(events, cookie.sessionExpires, static_cast<std::int64_t>(std::time(nullptr)));
  // Passed on so the engine knows the session's end.
  options.sessionExpires = cookie.sessionExpires;
  const exporter::ExportResult result =
      exporter::RunExportEngine(options, cookie.cookie, events, stop, io.session);
  // No dry-run total after a stop on the cookie, the folder or an unreachable service.
  if (options.dryRun && result.exitCode != kExitCookie && result.exitCode != kExitFolder &&
      result.exitCode != kExitUnreachable) {
    WriteDryRunTotal(io.out, events.dryRunTotals(), options.json);
  }
  // --quiet hides the summary only on a plain-text success; failures and every --json run still
  // print it.
  const bool quietSuccess = options.quiet && result.exitCode == kExitOk && !options.json;
  if (result.summary && !quietSuccess) {
    Summary summary = *result.summary;
    summary.sessionExpires = cookie.sessionExpires;
    // At most one of these warnings: an expired session wins over an unreachable service.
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
  if (logged) {
    EndOfRun(cliOptions, events, result.exitCode, result.summary ? &*result.summary : nullptr,
             cookie.sessionExpires);
  }
  return result.exitCode;
}

}  // namespace

int RunExport(const std::vector<std::string>& args, const ExportIo& io) {
  try {
    // Parse errors, an empty argument list, help, version and status all return before any cookie
    // is read.
    const ParseResult parsed = ParseOptions(args, DefaultServiceUrl());
    if (parsed.noArguments) {
      io.err << UsageText() << std::flush;
      return kExitUsage;
    }
    if (!parsed.options) return Usage(io, parsed.error);
    const CliOptions& options = *parsed.options;
    if (options.help || options.version) {
      io.out << (options.help ? UsageText() : VersionText()) << std::flush;
      return kExitOk;
    }
    if (options.status) return RunStatus(options, io.out, io.err, std::time(nullptr));
    // A certificate file that cannot be read would otherwise only show as
    // every request failing with an untrusted certificate.
    if (!options.caFile.empty()) {
      if (const std::string problem = cookies::UnreadableFileProblem(options.caFile); !problem.empty()) {
        return Usage(io, "--ca-file " + options.caFile + " cannot be read (" + problem + ")");
      }
    }
    // Without a caller's token a local one is used, which nothing here cancels.
    CancelToken ownStop;
    return Run(options, io, io.stop != nullptr ? *io.stop : ownStop);
  } catch (const std::exception& error) {
    // Out of memory or the like; the message never holds the cookie.
    io.err << "lumbrin-export: internal error: " << error.what() << "\n" << std::flush;
    return kExitInternal;
  }
}

// Skips argv[0]. Only the streams are given, so there is no stop token and no terminal flags, and
// the process-wide session is used.
int RunExport(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return RunExport(args, ExportIo{in, out, err});
}

}  // namespace lumbrin::cli
