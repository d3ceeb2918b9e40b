/*
 * Turns the results of a run into what the user reads: the end-of-run summary as text or as one
 * JSON object, and the per-line output of the list, dry-run and verify modes. Strings from the
 * service go through Printable in text output and through JsonString in JSON output. The dry-run
 * and verify writers are meant to be called once per item as items are found, then once for the
 * totals. Nothing is kept between calls; every function writes straight to the stream it is given.
 */
#include "cli/report.h"

#include <cstdio>
#include <ctime>
#include <system_error>

#include "cli/progress.h"
#include "gallery/size_text.h"

namespace lumbrin::cli {

using exporter::FailedDay;
using exporter::FailedPicture;
using exporter::kFailuresFileName;
using exporter::Printable;

namespace {

// "1 failed picture", "3 failed pictures".
std::string Counted(std::size_t n, const char* one, const char* many) {
  // Only exactly one takes the singular, so zero reads "0 failed pictures".
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "2026-05-01T12:00:00Z" in quotes, or null for 0.
std::string IsoTimeOrNull(std::int64_t unixSeconds) {
  // The quotes are part of the text so it can go straight into JSON. Zero, negative times, and a
  // time gmtime_r or strftime cannot render all give the bare null.
  const auto when = static_cast<std::time_t>(unixSeconds);
  std::tm parts{};
  char text[64];
  if (unixSeconds <= 0 || ::gmtime_r(&when, &parts) == nullptr ||
      std::strftime(text, sizeof text, "\"%Y-%m-%dT%H:%M:%SZ\"", &parts) == 0) {
    return "null";
  }
  return text;
}

}  // namespace

void WriteSummaryText(std::ostream& out, const Summary& s) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", s.seconds);
  // Any one of the three stops counts as cut short. The ending is picked in that order, so a run
  // both interrupted and with an expired session reads "Export interrupted".
  const bool cutShort = s.interrupted || s.sessionExpired || !s.unreachable.empty();
  const char* ending = s.interrupted      ? "Export interrupted"
                       : s.sessionExpired ? "Export stopped (the session expired)"
                       : cutShort         ? "Export stopped (the service cannot be reached)"
                                          : "Export finished";
  // The folder as a whole path, so the user finds it from anywhere; the
  // JSON keeps it as given.
  std::error_code ec;
  // If absolute() fails, the path is shown as given. Otherwise lexically_normal folds "." and
  // "..", but it may keep a trailing "/", which the next steps drop unless the whole path is "/".
  std::filesystem::path folder = std::filesystem::absolute(std::filesystem::path(s.folder), ec);
  folder = ec ? std::filesystem::path(s.folder) : folder.lexically_normal();
  std::string shown = folder.string();
  if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  shown = Printable(shown);
  out << ending << " in " << seconds << " s: " << s.listed << " listed, " << s.saved << " saved, "
      << s.alreadyThere << " already there, " << s.failed.size() << " failed";
  // Pictures not attempted exist only when the run stopped early, so a finished run leaves this
  // out.
  if (cutShort) out << ", " << s.notAttempted << " not attempted";
  if (!s.noLongerListed.empty()) out << ", " << s.noLongerListed.size() << " no longer on the service, kept";
  // The same units as the live line.
  out << "; " << FormatBytes(static_cast<double>(s.bytes)) << " saved to " << shown << "\n";
  for (const FailedDay& day : s.unlistedDays) {
    out << "  day " << Printable(day.day) << " could not be listed: " << Printable(day.reason) << "\n";
  }
  // The list is capped at kFailuresShown. For example, 13 failures name 10 here and the next line
  // says "and 3 more".
  for (std::size_t i = 0; i < s.failed.size() && i < kFailuresShown; ++i) {
    const FailedPicture& picture = s.failed[i];
    out << "  failed: " << Printable(picture.name) << " (id " << Printable(picture.id)
        << "): " << Printable(picture.reason) << "\n";
  }
  if (s.failed.size() > kFailuresShown) {
    out << "  and " << s.failed.size() - kFailuresShown << " more, listed in " << shown << "/"
        << kFailuresFileName << "\n";
  }
  // An expired session replaces the retry hint, because re-running needs a fresh cookie first.
  if (s.sessionExpired) {
    out << "The session expired after " << s.saved
        << " saved: sign in again in the browser, copy a fresh cookie and run the same command again.\n";
  } else if (!s.failed.empty() || !s.unlistedDays.empty()) {
    std::string retry;
    if (!s.failed.empty()) retry = Counted(s.failed.size(), "failed picture", "failed pictures");
    // Joins the two counts, e.g. "2 failed pictures and the 1 day that could not be listed".
    if (!s.unlistedDays.empty()) {
      retry +=
          (retry.empty() ? "" : " and the ") +
          Counted(s.unlistedDays.size(), "day that could not be listed", "days that could not be listed");
    }
    out << "The list is in " << shown << "/" << kFailuresFileName << "; re-run the same command to retry the "
        << retry << ".\n";
  }
}

// Unlike the text summary, the JSON has every failure uncapped and the folder exactly as given.
// Times are in seconds to three decimals.
void WriteSummaryJson(std::ostream& out, const Summary& s) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", s.seconds);
  char listing[32];
  std::snprintf(listing, sizeof listing, "%.3f", s.listingSeconds);
  char check[32];
  std::snprintf(check, sizeof check, "%.3f", s.checkSeconds);
  // A negative firstSavedSeconds keeps this JSON null, so a run that saved nothing says so.
  char first[32] = "null";
  if (s.firstSavedSeconds >= 0) std::snprintf(first, sizeof first, "%.3f", s.firstSavedSeconds);
  out << "{\"folder\":" << JsonString(s.folder) << ",\"listed\":" << s.listed << ",\"saved\":" << s.saved
      << ",\"alreadyThere\":" << s.alreadyThere << ",\"failed\":" << s.failed.size()
      << ",\"notAttempted\":" << s.notAttempted << ",\"bytes\":" << s.bytes << ",\"seconds\":" << seconds
      << ",\"checkSeconds\":" << check << ",\"listingSeconds\":" << listing
      << ",\"firstSavedSeconds\":" << first << ",\"interrupted\":" << (s.interrupted ? "true" : "false")
      << ",\"sessionExpired\":" << (s.sessionExpired ? "true" : "false")
      << ",\"unreachable\":" << (s.unreachable.empty() ? std::string("null") : JsonString(s.unreachable))
      << ",\"sessionExpires\":" << IsoTimeOrNull(s.sessionExpires) << ",\"failures\":[";
  for (std::size_t i = 0; i < s.failed.size(); ++i) {
    const FailedPicture& p = s.failed[i];
    out << (i ? "," : "") << "{\"id\":" << JsonString(p.id) << ",\"name\":" << JsonString(p.name)
        << ",\"reason\":" << JsonString(p.reason) << "}";
  }
  out << "],\"unlistedDays\":[";
  for (std::size_t i = 0; i < s.unlistedDays.size(); ++i) {
    const FailedDay& d = s.unlistedDays[i];
    out << (i ? "," : "") << "{\"day\":" << JsonString(d.day) << ",\"reason\":" << JsonString(d.reason)
        << "}";
  }
  out << "],\"noLongerListed\":[";
  for (std::size_t i = 0; i < s.noLongerListed.size(); ++i) {
    const exporter::KeptPicture& k = s.noLongerListed[i];
    out << (i ? "," : "") << "{\"id\":" << JsonString(k.id) << ",\"path\":" << JsonString(k.path) << "}";
  }
  out << "]}\n";
}

// One picture per line in either form: a JSON object, or four tab-separated fields.
void WriteListLine(std::ostream& out, const ListLine& line, bool json) {
  if (json) {
    out << "{\"day\":" << JsonString(line.day) << ",\"id\":" << JsonString(line.id)
        << ",\"fileName\":" << JsonString(line.fileName) << ",\"thumbnail\":" << JsonString(line.thumbnail)
        << "}\n";
  } else {
    out << Printable(line.day, true) << "\t" << Printable(line.id, true) << "\t"
        << Printable(line.fileName, true) << "\t" << Printable(line.thumbnail, true) << "\n";
  }
}

void WriteDryRunLine(std::ostream& out, const exporter::FetchLine& line, bool json) {
  const ListLine& p = line.picture;
  if (json) {
    out << "{\"change\":" << JsonString(line.change) << ",\"day\":" << JsonString(p.day)
        << ",\"id\":" << JsonString(p.id) << ",\"fileName\":" << JsonString(p.fileName)
        << ",\"size\":" << (line.size ? std::to_string(*line.size) : std::string("null")) << "}\n";
  } else {
    out << Printable(line.change, true) << "\t" << Printable(p.fileName, true) << "\t"
        << (line.size ? FormatBytes(static_cast<double>(*line.size)) : std::string("size not stated"))
        << "\t(id " << Printable(p.id, true) << ")\n";
  }
}

void WriteDryRunTotal(std::ostream& out, const DryRunTotals& t, bool json) {
  if (json) {
    // The JSON totals are written even when nothing would be fetched, so a reader always gets one
    // object.
    out << "{\"wouldFetch\":" << t.pictures << ",\"bytes\":" << t.bytes << ",\"sizeNotStated\":" << t.unsized
        << "}\n";
    return;
  }
  if (t.pictures == 0) {
    out << "Dry run: nothing to fetch; nothing was written.\n";
    return;
  }
  // The byte count covers only sized pictures, and the unsized ones are counted beside it, e.g. "3
  // pictures (1.2 MB and 1 of unstated size)".
  out << "Dry run: a run would fetch " << Counted(static_cast<std::size_t>(t.pictures), "picture", "pictures")
      << " (" << FormatBytes(static_cast<double>(t.bytes));
  if (t.unsized > 0) out << " and " << t.unsized << " of unstated size";
  out << "); nothing was written.\n";
}

void WriteBadFileLine(std::ostream& out, const exporter::BadFile& bad) {
  out << (bad.missing ? "missing: " : "changed: ") << Printable(bad.path) << " (id " << Printable(bad.id)
      << ")";
  // Only a changed file has a "what"; a missing one ends after its id.
  if (!bad.missing) out << ": " << bad.what;
  out << "\n";
}

void WriteVerifyReport(std::ostream& out, const std::string& folder, const exporter::VerifyReport& r,
                       bool json) {
  if (json) {
    // Missing and changed are counts taken from the report, and "bad" lists each file with its
    // finding as "missing" or "changed".
    out << "{\"folder\":" << JsonString(folder) << ",\"checked\":" << r.checked << ",\"files\":" << r.files
        << ",\"bytes\":" << r.bytes << ",\"sizeOnly\":" << r.bySizeOnly << ",\"missing\":" << r.missing()
        << ",\"changed\":" << r.changed() << ",\"interrupted\":" << (r.interrupted ? "true" : "false")
        << ",\"bad\":[";
    for (std::size_t i = 0; i < r.bad.size(); ++i) {
      out << (i ? "," : "") << "{\"id\":" << JsonString(r.bad[i].id)
          << ",\"path\":" << JsonString(r.bad[i].path)
          << ",\"finding\":" << (r.bad[i].missing ? "\"missing\"" : "\"changed\"")
          << ",\"what\":" << JsonString(r.bad[i].what) << "}";
    }
    out << "]}\n";
    return;
  }
  // When interrupted, the count covers only the files checked before the stop, and "all of those
  // hold" limits the claim to them.
  out << (r.interrupted ? "interrupted after checking " : "checked ") << r.checked
      << (r.checked == 1 ? " file" : " files") << " (" << FormatBytes(static_cast<double>(r.bytes)) << ") in "
      << Printable(folder) << ": ";
  if (r.bad.empty()) {
    out << (r.interrupted ? "all of those hold" : "all hold");
  } else {
    out << r.missing() << " missing, " << r.changed()
        << " changed; the next run of lumbrin-export fetches them again";
  }
  // These files had no recorded digest, so a changed file of the same size would still pass.
  if (r.bySizeOnly > 0) {
    out << " (" << r.bySizeOnly << " saved before digests were recorded: checked by size only)";
  }
  out << "\n";
}

}  // namespace lumbrin::cli
