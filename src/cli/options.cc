/*
 * Turns the command line, together with an optional configuration file, into one CliOptions or an
 * error message. MakeOptionTable binds each option name to a setter that writes one field of a
 * given CliOptions, and Apply is the single path through which both the configuration and the
 * command line set a value. ParseOptions pre-scans for --config and --profile, applies the file's
 * defaults, checks every other profile into scratch copies, applies the chosen profile, then
 * applies the arguments on top and checks which options may be combined. Unknown names get a
 * suggestion through ClosestOption and EditDistance, and values that MayBeSecret are never echoed
 * in messages.
 */
#include "cli/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "cli/config_file.h"
#include "cli/notify.h"
#include "cookies/browser_cookies.h"
#include "gallery/service.h"
#include "lumbrin_version.h"

namespace lumbrin::cli {
namespace {

// Accepts only a whole decimal number within [low, high]. from_chars rejects a leading '+' or
// blank, and the ptr check rejects trailing text: "12x" stops at 'x' and yields nullopt, while
// "010" gives 10. A value too big for int sets ec and also yields nullopt.
std::optional<int> ParseNumber(const std::string& text, int low, int high) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || ptr != end || value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace

// The ranges and defaults written here restate those of MakeOptionTable and ParseOptions, so a
// change to one must be made in both. The text is built by concatenation because
// DefaultServiceUrl() is only known at run time.
std::string UsageText() {
  return "usage: lumbrin-export --cookie-file FILE|- --out DIR [options]\n"
         "       lumbrin-export --cookies-from-browser BROWSER[:PROFILE] --out DIR [...]\n"
         "       lumbrin-export --profile NAME [options]\n"
         "       lumbrin-export --status --out DIR|--profile NAME [--json]\n"
         "       lumbrin-export --verify --out DIR\n"
         "\n"
         "Exports every picture of the account into DIR. A re-run only fetches\n"
         "what is missing; an interrupted run is completed by the next one.\n"
         "\n"
         "  --cookie-file FILE|-   the session cookie, read from FILE or standard input (a\n"
         "                         prompt on a terminal): the Cookie header text, a\n"
         "                         cookies.txt, or rows of the browser's cookie table\n"
         "  --cookies-from-browser BROWSER[:PROFILE]  take the service's cookies from the\n"
         "                         store of firefox, chromium or chrome on this machine\n"
         "  --out DIR              the export folder (created when missing)\n"
         "  --service URL          the service's base address (default " +
         DefaultServiceUrl() +
         ")\n"
         "  --jobs N               parallel requests, 1-64 (default 10)\n"
         "  --layout flat|day      all files in DIR, or under YYYY/MM/DD/ (default flat); an\n"
         "                         export keeps the layout it was made with\n"
         "  --relayout             move the files of DIR into the --layout asked (renames only)\n"
         "  --verify               check every saved file of DIR against the sizes and SHA-256\n"
         "                         digests recorded; the next run fetches the bad ones again\n"
         "  --since YYYY-MM-DD     only the days from this one on (default: the first)\n"
         "  --until YYYY-MM-DD     only the days up to this one, inclusive (default: the last)\n"
         "  --no-mtime             keep the download time as the files' time (default: noon\n"
         "                         of the picture's day, local time)\n"
         "  --retries N            retries of a transient failure, 0-20 (default 3)\n"
         "  --max-rate N           requests per second at most, 0-1000 (default 0: no cap)\n"
         "  --ca-file PEM          extra trusted CA certificates (default: none)\n"
         "  --insecure             do not verify the service's certificate\n"
         "  --list-only            print the picture list, download nothing\n"
         "  --dry-run              list what a run would fetch (new and changed pictures,\n"
         "                         with counts and sizes); nothing is written\n"
         "  --status               the last run, the totals and the session's expiry, read\n"
         "                         from DIR's state without the network\n"
         "  --config FILE          settings and profiles (default\n"
         "                         $XDG_CONFIG_HOME/lumbrin/export.conf; absent is fine)\n"
         "  --profile NAME         take the settings of [profile NAME] of the configuration;\n"
         "                         the command line wins over it\n"
         "  --log-file FILE        append one line per event of the run to FILE\n"
         "  -v, --verbose          one line per request to stderr and the log; -vv also\n"
         "                         the retry decisions\n"
         "  --notify-cmd CMD       run CMD (no shell) when a run did not save everything or\n"
         "                         the session expired or expires within 7 days; the facts\n"
         "                         are in its environment (LUMBRIN_EVENT, ...)\n"
         "  --notify-on always|problems  also run it after every run (default problems)\n"
         "  --json                 machine-readable output on stdout\n"
         "  --quiet                nothing at all when every picture was saved; warnings\n"
         "                         and failures still go to stderr\n"
         "  --timeout SECONDS      per-phase request time-out, 1-600 (default 30)\n"
         "  --retry-base-ms N      first retry delay, 0-60000 (default 500)\n"
         "  --retry-cap-ms N       longest retry delay, 0-600000 (default 10000)\n"
         "  --progress-interval-ms N  plain progress line interval off a terminal,\n"
         "                         10-3600000 (default 5000)\n"
         "  --min-rate BYTES_PER_SECOND  a request moving less over the window fails as too\n"
         "                         slow and is retried, 0-1048576, 0 for no limit (default 1024)\n"
         "  --min-rate-window SECONDS  the window of --min-rate, 1-600 (default 30)\n"
         "  --outage-limit SECONDS  how long a service that does not answer at all is\n"
         "                         waited for before the run stops, 0-86400 (default 120)\n"
         "  --version              the version and commit\n"
         "  --help                 this text\n"
         "\n"
         "Exit codes: 0 all saved (--verify: all hold), 1 some pictures failed\n"
         "(--verify: some files are missing or changed), 2 bad usage, 3 no usable\n"
         "cookie, the service rejected it or the session expired (sign in again),\n"
         "4 the folder cannot be used or is busy, 5 the service cannot be reached,\n"
         "70 internal error (a fault of lumbrin-export), 129 the terminal went away\n"
         "(SIGHUP), 130 interrupted (Ctrl-C, SIGTERM), 131 quit (Ctrl-\\, SIGQUIT).\n";
}

namespace {

using Setter = std::function<bool(const std::string&)>;

// One option that takes a value: set returns false when the value is rejected, and allowed
// completes the resulting "must be ..." message.
struct Valued {
  Setter set;
  std::string allowed;  // what the value may be, for "--x must be <allowed>"
};

// valued holds options that need a value; flags point straight at bool fields of the CliOptions
// the table was built for.
struct OptionTable {
  std::map<std::string, Valued> valued;
  std::map<std::string, bool*> flags;
};

// "YYYY-MM-DD" of a real calendar day as its day key "YYYYMMDD".
std::optional<std::string> DayKeyOfDate(const std::string& text) {
  // The fixed length and dash positions mean every field is zero-padded, so "2024-1-05" is
  // refused. ParseNumber lets day 31 through for any month, and date.ok() then rejects impossible
  // days: "2023-02-29" gives nullopt while "2024-02-29" gives "20240229". The fixed-width key is
  // what lets ParseOptions compare --since and --until as plain strings.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = ParseNumber(text.substr(0, 4), 1, 9999);
  const auto month = ParseNumber(text.substr(5, 2), 1, 12);
  const auto day = ParseNumber(text.substr(8, 2), 1, 31);
  if (!year || !month || !day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok()) return std::nullopt;
  return text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2);
}

// The options and what each sets in `options`, which must outlive the table.
OptionTable MakeOptionTable(CliOptions& options) {
  // Each setter keeps a reference to a field of `options`, and a rejected value leaves that field
  // unchanged. For example, number(options.jobs, 1, 64) reports "1 to 64" when it rejects a value.
  const auto number = [](int& field, int low, int high) {
    return Valued{Setter([&field, low, high](const std::string& v) {
                    const auto n = ParseNumber(v, low, high);
                    if (n) field = *n;
                    return n.has_value();
                  }),
                  std::to_string(low) + " to " + std::to_string(high)};
  };
  // An empty value is still stored, but the false return fails the parse, so the stored value is
  // never used.
  const auto text = [](std::string& field) {
    return Valued{Setter([&field](const std::string& v) {
                    field = v;
                    return !v.empty();
                  }),
                  "not empty"};
  };
  // The field receives the day key "YYYYMMDD", not the text as given.
  const auto date = [](std::string& field) {
    return Valued{Setter([&field](const std::string& v) {
                    const auto key = DayKeyOfDate(v);
                    if (key) field = *key;
                    return key.has_value();
                  }),
                  "a date YYYY-MM-DD"};
  };
  const std::map<std::string, Valued> valued = {
      {"--cookie-file", text(options.cookieFile)},
      {"--cookies-from-browser", Valued{Setter([&options](const std::string& v) {
                                          // The value is stored before it is checked; a false
                                          // return from IsKnownBrowser fails the whole parse, so
                                          // an unknown browser never reaches a run.
                                          options.cookiesFromBrowser = v;
                                          return cookies::IsKnownBrowser(v);
                                        }),
                                        "firefox, chromium or chrome, optionally with :PROFILE"}},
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
      {"--outage-limit", number(options.outageLimitSeconds, 0, 86400)},
      {"--since", date(options.sinceDay)},
      {"--until", date(options.untilDay)},
      {"--config", text(options.configFile)},
      {"--profile", Valued{Setter([&options](const std::string& v) {
                             options.profile = v;
                             return IsProfileName(v);
                           }),
                           "a name of letters, digits, '.', '_' and '-'"}},
      {"--log-file", text(options.logFile)},
      {"--notify-cmd", Valued{Setter([&options](const std::string& v) {
                                // The command is kept as text and only checked here: it must split
                                // into at least one word. An unclosed quote such as `notify "done`
                                // fails, and so does a blank string, which splits into no words.
                                options.notifyCmd = v;
                                const auto argv = SplitCommand(v);
                                return argv && !argv->empty();
                              }),
                              "a command (quotes closed)"}},
      {"--notify-on", Valued{Setter([&options](const std::string& v) {
                               // Only the exact words "always" and "problems" are accepted; case
                               // matters.
                               if (v == "always")
                                 options.notifyOn = NotifyOn::Always;
                               else if (v == "problems")
                                 options.notifyOn = NotifyOn::Problems;
                               else
                                 return false;
                               return true;
                             }),
                             "always or problems"}},
      {"--layout", Valued{Setter([&options](const std::string& v) {
                            if (v == "flat")
                              options.layout = Layout::Flat;
                            else if (v == "day")
                              options.layout = Layout::Day;
                            else
                              return false;
                            return true;
                          }),
                          "flat or day"}},
  };
  // Flags carry no value on the command line, and Apply writes through these pointers.
  const std::map<std::string, bool*> flags = {
      {"--insecure", &options.insecure}, {"--list-only", &options.listOnly},
      {"--json", &options.json},         {"--quiet", &options.quiet},
      {"--help", &options.help},         {"--version", &options.version},
      {"--no-mtime", &options.noMtime},  {"--verify", &options.verify},
      {"--relayout", &options.relayout}, {"--status", &options.status},
      {"--dry-run", &options.dryRun},
  };
  // The maps are copied into the table, but their setters and pointers still refer to `options`.
  return {valued, flags};
}

// The known option `name` was most likely meant as: one that starts with
// it, or the nearest within two edits; empty when none is near.
std::string ClosestOption(const std::string& name, const OptionTable& table) {
  // Valued names come first, then flags, each in the map's alphabetical order; on a tie at equal
  // length this order decides which name wins.
  std::vector<std::string> known;
  for (const auto& entry : table.valued) known.push_back(entry.first);
  for (const auto& entry : table.flags) known.push_back(entry.first);
  std::string best;
  // Starting at 3 means only names within two edits, or prefix matches, are ever suggested.
  std::size_t bestDistance = 3;
  for (const std::string& option : known) {
    std::size_t distance = EditDistance(name, option);
    // "--max" for "--max-rate": a prefix of three letters or more counts as near.
    if (name.size() >= 5 && option.rfind(name, 0) == 0) distance = std::min<std::size_t>(distance, 1);
    if (distance < bestDistance ||
        (distance == bestDistance && !best.empty() && option.size() < best.size())) {
      best = option;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace

bool MayBeSecret(const std::string& value) {
  // A heuristic: a value is treated as possibly secret if it is long, contains '=' or ';', has
  // control or non-ASCII bytes, or mixes letters and digits. "abc123" counts as secret, while
  // "flat" and "2024-01-01" do not.
  if (value.size() > 64 || value.find_first_of("=;") != std::string::npos) return true;
  bool letter = false;
  bool digit = false;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) return true;  // not shown on a terminal as typed
    letter = letter || std::isalpha(u) != 0;
    digit = digit || std::isdigit(u) != 0;
  }
  return letter && digit;
}

// Optimal string alignment distance: insertion, deletion, substitution and the swap of two
// adjacent characters each cost 1, so "--jbos" is 1 from "--jobs". It fills a full (|a|+1)×(|b|+1)
// table.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string VersionText() {
  // Adjacent literal concatenation, so LUMBRIN_VERSION and LUMBRIN_COMMIT must expand to string
  // literals.
  return "lumbrin-export " LUMBRIN_VERSION " (commit " LUMBRIN_COMMIT ")\n";
}

std::vector<std::string> OptionNames() {
  // The table is built against a throwaway CliOptions only to read its names. "--verbose" is added
  // by hand because it has no table entry; the short forms -v, -vv and -h are not listed.
  CliOptions scratch;
  const OptionTable table = MakeOptionTable(scratch);
  std::vector<std::string> names{"--verbose"};
  for (const auto& entry : table.valued) names.push_back(entry.first);
  for (const auto& entry : table.flags) names.push_back(entry.first);
  return names;
}

namespace {

// What may be shown of a value given for `name`.
std::string Shown(const std::string& value) {
  // An empty value reads as "got nothing" in messages rather than as a blank.
  if (MayBeSecret(value)) return "a value not shown (it may be a secret)";
  return value.empty() ? std::string("nothing") : value;
}

// Values of these options are free text. When they come from the configuration, ExpandHome is
// applied to them, and the only rejection is an empty value, which Apply reports as "needs a
// non-empty value".
const std::set<std::string> kPathOptions = {"--cookie-file", "--out",      "--service",
                                            "--ca-file",     "--log-file", "--config"};

// Sets option `name` ("--x") to `value` (none: a flag given bare). Empty on
// success, else why (without the "FILE:LINE: " or the like).
std::string Apply(const OptionTable& table, CliOptions& options, const std::string& name,
                  const std::optional<std::string>& value, bool fromConfig) {
  // --verbose is handled before the table lookup because it has no table entry. A bare --verbose
  // raises the level by one up to 2. A value can only arrive from the configuration, since the
  // command line rejects "--verbose=N", so "verbose = 2" sets the level directly.
  if (name == "--verbose") {
    if (!value) {
      options.verbosity = std::min(options.verbosity + 1, 2);
      return {};
    }
    const auto n = ParseNumber(*value, 0, 2);
    if (!n) return "verbose must be 0 to 2, got " + Shown(*value);
    options.verbosity = *n;
    return {};
  }
  // Configuration keys are written without the leading "--", so messages about them drop it as
  // well.
  const std::string shownName = fromConfig ? name.substr(2) : name;
  if (const auto flag = table.flags.find(name); flag != table.flags.end()) {
    if (!value) {
      *flag->second = true;
      return {};
    }
    // On the command line a flag given with a value, such as "--json=1", is an error.
    if (!fromConfig) return name + " takes no value";
    // Only these exact lowercase words are accepted; "True" or "YES" fall through to the error.
    for (const char* yes : {"true", "yes", "on", "1"}) {
      if (*value == yes) {
        *flag->second = true;
        return {};
      }
    }
    for (const char* no : {"false", "no", "off", "0"}) {
      if (*value == no) {
        *flag->second = false;
        return {};
      }
    }
    return shownName + " must be true or false, got " + Shown(*value);
  }
  const auto option = table.valued.find(name);
  if (option == table.valued.end() || !value) return {};  // the callers check both
  // Only configuration values of path options are expanded; command-line values were already
  // expanded by the shell or are used as given.
  const std::string given = fromConfig && kPathOptions.count(name) ? ExpandHome(*value) : *value;
  if (option->second.set(given)) return {};
  if (kPathOptions.count(name)) return shownName + " needs a non-empty value";
  // The message shows the value as written, not the expanded one.
  return shownName + " must be " + option->second.allowed + ", got " + Shown(*value);
}

// The unknown option or key `name` as it may be shown, with the one most
// likely meant.
std::string UnknownText(const std::string& name, const OptionTable& table, bool fromConfig) {
  std::string shown;
  // Any character other than a lowercase letter or '-' becomes '?', and the result is cut to 40
  // characters, so a pasted cookie is not echoed: "--Jobs2" shows as "--?obs?". The suggestion
  // below is still computed from the real name.
  for (const char c : name) shown.push_back((c >= 'a' && c <= 'z') || c == '-' ? c : '?');
  if (shown.size() > 40) shown.resize(40);
  std::string message = fromConfig ? "unknown key " + shown.substr(2) : "unknown option " + shown;
  if (const std::string near = ClosestOption(name, table); !near.empty()) {
    message += "; did you mean " + (fromConfig ? near.substr(2) : near) + "?";
  }
  return message;
}

// The value of `--name VALUE` or `--name=VALUE` on the command line; the
// last one counts.
std::optional<std::string> PreScan(const std::vector<std::string>& args, const std::string& name) {
  // Arguments are scanned without knowing which ones are values of other options. A trailing
  // "--name" with nothing after it is ignored here and reported by the main loop. Later
  // occurrences overwrite earlier ones, as they do in the main loop.
  std::optional<std::string> value;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name && i + 1 < args.size())
      value = args[++i];
    else if (args[i].rfind(name + "=", 0) == 0)
      value = args[i].substr(name.size() + 1);
  }
  return value;
}

// Keys a configuration file cannot hold: they choose the file, or are no
// settings of a run.
const std::set<std::string> kNotInConfig = {"--config", "--profile", "--help", "--version", "--status"};

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args, const std::string& defaultService,
                         const std::optional<std::string>& defaultConfig) {
  // On failure result.options is empty and result.error holds the reason; noArguments marks the
  // empty command line. The fail lambda returns a copy of result.
  CliOptions options;
  // The default service is set first so that the configuration and then the command line can
  // replace it.
  options.serviceUrl = defaultService;
  ParseResult result;
  const auto fail = [&](std::string why) {
    result.options.reset();
    result.error = std::move(why);
    return result;
  };
  if (args.empty()) {
    result.noArguments = true;
    return fail("no arguments");
  }
  // The table writes into this local options, which is copied into result only once every check
  // has passed.
  const OptionTable table = MakeOptionTable(options);
  const auto& [valued, flags] = table;

  // The configuration first: the command line wins over the profile, the
  // profile over the file's defaults.
  const std::optional<std::string> configArg = PreScan(args, "--config");
  const std::optional<std::string> profileArg = PreScan(args, "--profile");
  // The path is taken from --config, else from the caller's default, else from
  // DefaultConfigPath(). An empty path means no configuration is read at all.
  const std::string configPath = configArg       ? *configArg
                                 : defaultConfig ? *defaultConfig
                                                 : DefaultConfigPath();
  if (configArg && configArg->empty()) return fail("--config needs a non-empty value");
  if (profileArg && !IsProfileName(*profileArg)) {
    return fail("--profile must be a name of letters, digits, '.', '_' and '-', got " + Shown(*profileArg));
  }
  if (!configPath.empty()) {
    // The second argument tells ReadConfigFile whether the path came from --config.
    const ConfigRead read = ReadConfigFile(configPath, configArg.has_value());
    if (!read.config) return fail(read.error);
    // Every line is checked, also those of profiles not asked for: a
    // mistake shows on the first run, not on the night that profile runs.
    const auto apply = [&](const std::vector<ConfigSetting>& settings, CliOptions& target,
                           const OptionTable& into) -> std::string {
      // For each line the order is: is the key known, may it appear in a file, does its value
      // pass. Each error is prefixed with "FILE:LINE: ".
      for (const ConfigSetting& setting : settings) {
        const std::string name = "--" + setting.key;
        const std::string where = configPath + ":" + std::to_string(setting.line) + ": ";
        const bool known = name == "--verbose" || into.valued.count(name) || into.flags.count(name);
        if (!known) return where + UnknownText(name, into, true);
        if (kNotInConfig.count(name)) return where + setting.key + " cannot be set in the configuration file";
        if (const std::string why = Apply(into, target, name, setting.value, true); !why.empty())
          return where + why;
      }
      return {};
    };
    // Defaults come first, so the chosen profile, and after it the command line, overwrite them.
    if (std::string why = apply(read.config->defaults, options, table); !why.empty())
      return fail(std::move(why));
    for (const auto& [name, settings] : read.config->profiles) {
      // The chosen profile is skipped here because it is applied into the real options below.
      if (profileArg && name == *profileArg) continue;
      CliOptions scratch;
      // Each other profile gets its own CliOptions and table, so its values are checked without
      // touching the options being built.
      const OptionTable scratchTable = MakeOptionTable(scratch);
      if (std::string why = apply(settings, scratch, scratchTable); !why.empty()) return fail(std::move(why));
    }
    if (profileArg) {
      const auto profile = read.config->profiles.find(*profileArg);
      if (profile == read.config->profiles.end()) {
        return fail(configPath + ": no [profile " + *profileArg + "] in it");
      }
      if (std::string why = apply(profile->second, options, table); !why.empty()) return fail(std::move(why));
    }
  } else if (profileArg) {
    return fail("--profile needs a configuration file: set --config, XDG_CONFIG_HOME or HOME");
  }
  // This records the path chosen, even when --config was not given.
  options.configFile = configPath;
  if (profileArg) options.profile = *profileArg;
  // One cookie source: the command line's replaces the configuration's.
  if (PreScan(args, "--cookie-file")) options.cookiesFromBrowser.clear();
  if (PreScan(args, "--cookies-from-browser")) options.cookieFile.clear();

  for (std::size_t i = 0; i < args.size(); ++i) {
    // "-v" adds 1 and "-vv" adds 2 (name.size() - 1), still capped at 2.
    std::string name = args[i] == "-h" ? "--help" : args[i];
    std::optional<std::string> value;
    if (name == "-v" || name == "-vv") {
      options.verbosity = std::min(options.verbosity + static_cast<int>(name.size()) - 1, 2);
      continue;
    }
    // Nothing that may be a secret is shown back: a user may have pasted a
    // cookie where an option or a value was expected.
    if (name.rfind("--", 0) != 0) {
      if (MayBeSecret(name)) {
        // The position is 1-based, so the user can find the argument without its text being shown.
        return fail("unexpected argument #" + std::to_string(i + 1) + " (not shown: it may be a secret)");
      }
      return fail("unexpected argument '" + name + "'");
    }
    // The split is at the first '=', so a value may itself contain '='.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const bool isFlag = name == "--verbose" || flags.count(name) != 0;
    if (!isFlag && valued.count(name) == 0) return fail(UnknownText(name, table, false));
    if (name == "--verbose" && value) return fail("--verbose takes no value");
    // The next argument is taken as the value even if it starts with "--": "--out --json" sets the
    // folder to "--json".
    if (!isFlag && !value) {
      if (i + 1 >= args.size()) return fail(name + " needs a value");
      value = args[++i];
    }
    if (const std::string why = Apply(table, options, name, value, false); !why.empty()) return fail(why);
  }
  // --help and --version skip every later check, including the one for --out.
  if (options.help || options.version) {
    result.options = options;
    return result;
  }
  if (options.outDir.empty()) {
    return fail(options.profile.empty() ? "--out is required"
                                        : "--out is required (profile " + options.profile + " sets none)");
  }
  // --status returns before the cookie, service and date checks, so it needs no cookie and keeps
  // the service address unnormalized.
  if (options.status) {
    if (options.listOnly || options.verify || options.relayout || options.dryRun) {
      return fail("--status cannot be used with --list-only, --dry-run, --verify or --relayout");
    }
    result.options = options;
    return result;
  }
  if (options.dryRun && (options.listOnly || options.verify || options.relayout)) {
    return fail(std::string("--dry-run cannot be used with ") + (options.listOnly ? "--list-only"
                                                                 : options.verify ? "--verify"
                                                                                  : "--relayout"));
  }
  if (options.verify && (options.listOnly || options.relayout)) {
    return fail(std::string("--verify cannot be used with ") +
                (options.listOnly ? "--list-only" : "--relayout"));
  }
  if (options.relayout && options.listOnly) return fail("--relayout cannot be used with --list-only");
  // --verify works only on the saved files, so it alone may run without a cookie source.
  if (options.cookieFile.empty() && options.cookiesFromBrowser.empty() && !options.verify) {
    return fail("--cookie-file or --cookies-from-browser is required");
  }
  if (!options.cookieFile.empty() && !options.cookiesFromBrowser.empty()) {
    return fail("--cookie-file and --cookies-from-browser cannot be used together");
  }
  // ServiceBaseAddress normalizes the address and returns empty for anything it does not accept.
  options.serviceUrl = ServiceBaseAddress(options.serviceUrl);
  if (options.serviceUrl.empty()) {
    return fail("--service must be an http:// or https:// address of a host, with no path");
  }
  // Fixed-width day keys compare correctly as strings; the same day for both is allowed.
  if (!options.sinceDay.empty() && !options.untilDay.empty() && options.sinceDay > options.untilDay) {
    return fail("--since must not be after --until");
  }
  // A cap below the base is raised to it: base 2000 with cap 1000 gives cap 2000.
  if (options.retryCapMs < options.retryBaseMs) options.retryCapMs = options.retryBaseMs;
  result.options = options;
  return result;
}

}  // namespace lumbrin::cli
