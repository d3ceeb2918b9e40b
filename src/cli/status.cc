#include "cli/status.h"

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/progress.h"
#include "export/export_state.h"
#include "export/run_record.h"
#include "export/summary.h"
#include "gallery/size_text.h"
#include "text/json_text.h"

namespace lumbrin::cli {
namespace {

struct Outstanding {
  std::int64_t pictures = 0;
  std::int64_t days = 0;
};

// Counted from the failures file the last run that got that far left.
Outstanding CountFailures(const std::filesystem::path& folder) {
  Outstanding count;
  std::ifstream in(folder / exporter::kFailuresFileName);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    ++(line.rfind("day ", 0) == 0 ? count.days : count.pictures);
  }
  return count;
}

std::string JsonText(const std::string& text) {
  return text.empty() ? "null" : JsonString(text);
}

}  // namespace

int RunStatus(const CliOptions& options, std::ostream& out, std::ostream& err, std::time_t now) {
  const std::filesystem::path folder(options.outDir);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    err << "lumbrin-export: " << exporter::Printable(options.outDir) << ": no such folder\n" << std::flush;
    return exporter::kExitFolder;
  }
  std::string error;
  const bool hasState = std::filesystem::exists(folder / exporter::kStateFileName, ec);
  std::unique_ptr<exporter::ExportState> state;
  if (hasState) {
    state = exporter::ExportState::Open(folder, &error, exporter::ExportState::Access::ReadOnly);
    if (!state) {
      err << "lumbrin-export: " << exporter::Printable(options.outDir) << ": " << error << "\n" << std::flush;
      return exporter::kExitFolder;
    }
  }
  exporter::RunRecord record;
  std::int64_t saved = 0;
  std::int64_t bad = 0;
  std::uint64_t bytes = 0;
  std::vector<exporter::KeptPicture> kept;
  if (state) {
    record = exporter::ReadRunRecord(*state);
    for (const exporter::SavedPicture& picture : state->all()) {
      ++saved;
      bytes += picture.size;
      bad += picture.bad ? 1 : 0;
    }
    kept = exporter::NoLongerListed(*state);
  }
  const Outstanding failures = CountFailures(folder);
  const std::int64_t daysLeft = record.sessionExpires > 0 ? (record.sessionExpires - now) / 86400 : 0;
  const std::string expires = record.sessionExpires > 0 ? exporter::IsoLocalTime(record.sessionExpires) : "";

  if (options.json) {
    out << "{\"folder\":" << JsonString(options.outDir) << ",\"lastRun\":";
    if (record.started.empty()) {
      out << "null";
    } else {
      out << "{\"started\":" << JsonText(record.started) << ",\"ended\":" << JsonText(record.ended)
          << ",\"result\":" << JsonText(record.result)
          << ",\"exitCode\":" << (record.exitCode ? std::to_string(*record.exitCode) : "null") << "}";
    }
    out << ",\"saved\":" << saved << ",\"bytes\":" << bytes << ",\"failedPictures\":" << failures.pictures
        << ",\"unlistedDays\":" << failures.days << ",\"badFiles\":" << bad
        << ",\"sessionExpires\":" << JsonText(expires) << ",\"noLongerListed\":[";
    for (std::size_t i = 0; i < kept.size(); ++i) {
      out << (i ? "," : "") << "{\"id\":" << JsonString(kept[i].id)
          << ",\"path\":" << JsonString(kept[i].path) << "}";
    }
    out << "]}\n" << std::flush;
    return exporter::kExitOk;
  }
  out << "Export in " << exporter::Printable(options.outDir) << "\n";
  if (record.started.empty()) {
    out << "  last run: none recorded\n";
  } else {
    out << "  last run: started " << record.started;
    if (record.ended.empty()) {
      out << ", not ended (still running, or it was killed)\n";
    } else {
      out << ", ended " << record.ended << ": " << exporter::Printable(record.result);
      if (record.exitCode) out << " (exit " << *record.exitCode << ")";
      out << "\n";
    }
  }
  out << "  pictures saved: " << saved << " (" << FormatBytes(static_cast<double>(bytes)) << ")\n";
  out << "  failures outstanding: " << failures.pictures
      << (failures.pictures == 1 ? " picture" : " pictures");
  if (failures.days > 0)
    out << ", " << failures.days << (failures.days == 1 ? " day" : " days") << " not listed";
  if (bad > 0)
    out << ", " << bad << " saved " << (bad == 1 ? "file" : "files") << " found missing or changed";
  out << "\n";
  out << "  " << kept.size() << " no longer on the service, kept\n";
  if (expires.empty()) {
    out << "  session cookie expires: unknown\n";
  } else if (record.sessionExpires <= now) {
    out << "  session cookie expired: " << expires << " (sign in again)\n";
  } else {
    out << "  session cookie expires: " << expires << " (in " << daysLeft
        << (daysLeft == 1 ? " day" : " days") << ")\n";
  }
  out << std::flush;
  return exporter::kExitOk;
}

}  // namespace lumbrin::cli
