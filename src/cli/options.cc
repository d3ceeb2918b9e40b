#include "cli/options.h"

#include <charconv>
#include <functional>
#include <map>

#include "gallery/service.h"
#include "lumbrin_version.h"

namespace lumbrin::cli {
namespace {

std::optional<int> ParseNumber(const std::string& text, int low, int high) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || ptr != end || value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace

std::string UsageText() {
  return "usage: lumbrin-export --cookie-file FILE|- --out DIR [options]\n"
         "\n"
         "Exports every picture of the account into DIR. A re-run only fetches\n"
         "what is missing; an interrupted run is completed by the next one.\n"
         "\n"
         "  --cookie-file FILE|-   the session cookie, read from FILE or standard input\n"
         "  --out DIR              the export folder (created when missing)\n"
         "  --service URL          the service's base address\n"
         "  --jobs N               parallel requests, 1-64 (default 10)\n"
         "  --layout flat|day      all files in DIR, or under YYYY/MM/DD/ (default flat)\n"
         "  --retries N            retries of a transient failure, 0-20 (default 3)\n"
         "  --max-rate N           requests per second at most, 0-1000 (default 0: no cap)\n"
         "  --ca-file PEM          extra trusted CA certificates\n"
         "  --insecure             do not verify the service's certificate\n"
         "  --list-only            print the picture list, download nothing\n"
         "  --json                 machine-readable output on stdout\n"
         "  --quiet                no progress\n"
         "  --timeout SECONDS      per-phase request time-out, 1-600 (default 30)\n"
         "  --retry-base-ms N      first retry delay (default 500)\n"
         "  --retry-cap-ms N       longest retry delay (default 10000)\n"
         "  --progress-interval-ms N  plain progress line interval off a terminal (default 5000)\n"
         "  --min-rate BYTES_PER_SECOND  a request moving less over the window fails as too\n"
         "                         slow and is retried, 0-1048576, 0 for no limit (default 1024)\n"
         "  --min-rate-window SECONDS  the window of --min-rate, 1-600 (default 30)\n"
         "  --version              the version and commit\n"
         "  --help                 this text\n"
         "\n"
         "Exit codes: 0 all saved, 1 some pictures failed, 2 bad usage,\n"
         "3 no cookie, the service rejected it or the session expired (sign in again),\n"
         "4 the folder cannot be used or is busy, 5 the service cannot be reached,\n"
         "130 interrupted.\n";
}

namespace {

using Setter = std::function<bool(const std::string&)>;

struct OptionTable {
  std::map<std::string, Setter> valued;
  std::map<std::string, bool*> flags;
};

// The options and what each sets in `options`, which must outlive the table.
OptionTable MakeOptionTable(ExportOptions& options) {
  const auto number = [](int& field, int low, int high) {
    return Setter([&field, low, high](const std::string& v) {
      const auto n = ParseNumber(v, low, high);
      if (n) field = *n;
      return n.has_value();
    });
  };
  const auto text = [](std::string& field) {
    return Setter([&field](const std::string& v) {
      field = v;
      return !v.empty();
    });
  };
  const std::map<std::string, Setter> valued = {
      {"--cookie-file", text(options.cookieFile)},
      {"--out", text(options.outDir)},
      {"--service", text(options.serviceUrl)},
      {"--ca-file", text(options.caFile)},
      {"--jobs", number(options.jobs, 1, 64)},
      {"--retries", number(options.retries, 0, 20)},
      {"--max-rate", number(options.maxRate, 0, 1000)},
      {"--timeout", number(options.timeoutSeconds, 1, 600)},
      {"--retry-base-ms", number(options.retryBaseMs, 0, 60000)},
      {"--retry-cap-ms", number(options.retryCapMs, 0, 600000)},
      {"--progress-interval-ms", number(options.progressIntervalMs, 10, 3600000)},
      {"--min-rate", number(options.minRate, 0, 1048576)},
      {"--min-rate-window", number(options.minRateWindow, 1, 600)},
      {"--layout", Setter([&options](const std::string& v) {
         if (v == "flat") options.layout = Layout::Flat;
         else if (v == "day") options.layout = Layout::Day;
         else return false;
         return true;
       })},
  };
  const std::map<std::string, bool*> flags = {
      {"--insecure", &options.insecure}, {"--list-only", &options.listOnly}, {"--json", &options.json},
      {"--quiet", &options.quiet},       {"--help", &options.help},         {"--version", &options.version},
  };
  return {valued, flags};
}

}  // namespace

std::string VersionText() { return "lumbrin-export " LUMBRIN_VERSION " (commit " LUMBRIN_COMMIT ")\n"; }

std::vector<std::string> OptionNames() {
  ExportOptions scratch;
  const OptionTable table = MakeOptionTable(scratch);
  std::vector<std::string> names;
  for (const auto& entry : table.valued) names.push_back(entry.first);
  for (const auto& entry : table.flags) names.push_back(entry.first);
  return names;
}

ParseResult ParseOptions(const std::vector<std::string>& args, const std::string& defaultService) {
  ExportOptions options;
  options.serviceUrl = defaultService;
  ParseResult result;
  const auto fail = [&](std::string why) {
    result.options.reset();
    result.error = std::move(why);
    return result;
  };
  const auto [valued, flags] = MakeOptionTable(options);

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i] == "-h" ? "--help" : args[i];
    std::optional<std::string> value;
    // An argument is never echoed back whole: a user may have pasted a
    // secret where an option was expected.
    if (name.rfind("--", 0) != 0) return fail("unexpected argument #" + std::to_string(i + 1));
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (const auto flag = flags.find(name); flag != flags.end()) {
      if (value) return fail(name + " takes no value");
      *flag->second = true;
      continue;
    }
    const auto setter = valued.find(name);
    if (setter == valued.end()) {
      std::string shown;
      for (const char c : name) shown.push_back((c >= 'a' && c <= 'z') || c == '-' ? c : '?');
      if (shown.size() > 40) shown.resize(40);
      return fail("unknown option " + shown);
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail(name + " needs a value");
      value = args[++i];
    }
    if (!setter->second(*value)) {
      if (name == "--cookie-file" || name == "--out" || name == "--service" || name == "--ca-file") {
        return fail(name + " needs a non-empty value");
      }
      return fail("bad value for " + name);
    }
  }
  if (options.help || options.version) {
    result.options = options;
    return result;
  }
  if (options.outDir.empty()) return fail("--out is required");
  if (options.cookieFile.empty()) return fail("--cookie-file is required");
  options.serviceUrl = ServiceBaseAddress(options.serviceUrl);
  if (options.serviceUrl.empty()) {
    return fail("--service must be an http:// or https:// address of a host, with no path");
  }
  if (options.retryCapMs < options.retryBaseMs) options.retryCapMs = options.retryBaseMs;
  result.options = options;
  return result;
}

}  // namespace lumbrin::cli
