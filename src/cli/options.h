#pragma once
// Command line of lumbrin-export. The cookie is never an argument: it comes
// from a file or standard input, so it never shows in a process listing.

#include <optional>
#include <string>
#include <vector>

namespace lumbrin::cli {

enum class Layout { Flat, Day };

struct ExportOptions {
  std::string cookieFile;  // a path, or "-" for standard input
  std::string cookiesFromBrowser;  // "firefox", "chromium" or "chrome", with ":PROFILE"
  std::string outDir;
  std::string serviceUrl;  // no trailing "/"
  int jobs = 10;
  Layout layout = Layout::Flat;
  int retries = 3;
  int maxRate = 0;  // requests per second at most; 0: no cap
  std::string caFile;
  bool insecure = false;
  bool listOnly = false;
  bool json = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
  int timeoutSeconds = 30;      // per phase of every request
  int retryBaseMs = 500;        // first backoff; doubles per attempt
  int retryCapMs = 10000;       // longest backoff
  int progressIntervalMs = 5000;  // plain progress lines when stderr is no terminal
  int minRate = 1024;           // bytes per second a request must average over minRateWindow; 0: no limit
  int minRateWindow = 30;       // seconds
  bool noMtime = false;         // leave saved files at their download time
  bool verify = false;          // check the saved files against the state; no service, no cookie
  bool relayout = false;        // move the files of an export into --layout
  // The period exported, as day keys "YYYYMMDD", inclusive; empty: open.
  std::string sinceDay;
  std::string untilDay;
};

struct ParseResult {
  std::optional<ExportOptions> options;  // empty: bad usage
  std::string error;                     // why, safe to print (never echoes what may be a secret)
};

// `defaultService` is the build's service address.
[[nodiscard]] ParseResult ParseOptions(const std::vector<std::string>& args, const std::string& defaultService);

[[nodiscard]] std::string UsageText();

// "lumbrin-export <version> (commit <describe>)", one line.
[[nodiscard]] std::string VersionText();

// Every option ParseOptions knows ("--out", ...), from the table it parses
// with; the man page and the shell completions are checked against it.
[[nodiscard]] std::vector<std::string> OptionNames();

// Whether a value typed on the command line may be a secret and must not be
// shown back: a cookie ("=" or ";"), a long token, or letters and digits
// mixed as in a password.
[[nodiscard]] bool MayBeSecret(const std::string& value);

// Optimal string alignment distance, for suggesting the option meant.
[[nodiscard]] std::size_t EditDistance(const std::string& a, const std::string& b);

}  // namespace lumbrin::cli
