#pragma once
// Command line of lumbrin-export. The cookie is never an argument: it comes
// from a file or standard input, so it never shows in a process listing.

#include <optional>
#include <string>
#include <vector>

#include "export/export_options.h"

namespace lumbrin::cli {

using exporter::ExportOptions;
using exporter::Layout;

enum class NotifyOn { Problems, Always };

// What a run is asked: the export's settings and what only the command line
// does around a run (configuration, log, notification, status).
struct CliOptions : ExportOptions {
  std::string configFile;  // --config; empty: the default path
  std::string profile;     // --profile; empty: the defaults only
  std::string logFile;
  std::string notifyCmd;
  NotifyOn notifyOn = NotifyOn::Problems;
  int verbosity = 0;  // -v 1, -vv 2
  bool status = false;
};

struct ParseResult {
  std::optional<CliOptions> options;  // empty: bad usage
  std::string error;                  // why, safe to print (never echoes what may be a secret)
  bool noArguments = false;           // nothing was asked: show the usage
};

// `defaultService` is the build's service address. The configuration file
// is --config's, else `defaultConfig`, else DefaultConfigPath() (absent is
// fine there); its defaults apply first, then --profile's section, then
// the command line.
[[nodiscard]] ParseResult ParseOptions(const std::vector<std::string>& args,
                                       const std::string& defaultService,
                                       const std::optional<std::string>& defaultConfig = std::nullopt);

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
