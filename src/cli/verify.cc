#include "cli/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "cli/export_folder.h"
#include "cli/export_state.h"
#include "cli/name_plan.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "gallery/digest.h"
#include "gallery/safe_folder.h"
#include "gallery/size_text.h"

namespace lumbrin::cli {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kReadBlock = 256 * 1024;
constexpr auto kRedraw = std::chrono::milliseconds(200);

enum class Finding { Holds, HoldsBySize, Missing, Changed, Interrupted };

struct Checked {
  Finding finding = Finding::Holds;
  std::string what;  // for Changed
};

// The live line on a terminal: files and bytes checked of the total.
class VerifyProgress {
public:
  VerifyProgress(std::ostream& err, bool live, std::size_t files, std::uint64_t bytes)
      : err_(err), live_(live), files_(files), bytes_(bytes) {}
  void update(std::size_t files, std::uint64_t bytes, bool force = false) {
    if (!live_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - drawn_ < kRedraw) return;
    drawn_ = now;
    err_ << "\r\x1b[Kchecking: " << files << "/" << files_ << " files, "
         << FormatBytes(static_cast<double>(bytes)) << " of " << FormatBytes(static_cast<double>(bytes_))
         << std::flush;
    shown_ = true;
  }
  // Clears the line so a message can follow on a line of its own.
  void clear() {
    if (shown_) err_ << "\r\x1b[K" << std::flush;
    shown_ = false;
    drawn_ = {};
  }

private:
  std::ostream& err_;
  const bool live_;
  const std::size_t files_;
  const std::uint64_t bytes_;
  std::chrono::steady_clock::time_point drawn_{};
  bool shown_ = false;
};

// Checks one recorded file; links are never followed, not on the way and
// not at the file itself. `done` counts the bytes read.
Checked CheckFile(const fs::path& folder, const SavedPicture& saved, CancelToken* stop,
                  const std::function<void(std::uint64_t)>& done) {
  const std::optional<struct stat> info = StatBelow(folder, saved.path);
  if (!info) return {Finding::Missing, {}};
  if (S_ISLNK(info->st_mode)) return {Finding::Changed, "a link, not a file"};
  if (!S_ISREG(info->st_mode)) return {Finding::Changed, "not a plain file"};
  const auto size = static_cast<std::uint64_t>(info->st_size);
  if (size != saved.size) {
    return {Finding::Changed, "size " + std::to_string(size) + ", recorded " + std::to_string(saved.size)};
  }
  if (saved.sha256.empty()) return {Finding::HoldsBySize, {}};
  const std::size_t slash = saved.path.rfind('/');
  const FolderBelow below = OpenFolderBelow(
      folder, slash == std::string::npos ? std::string() : saved.path.substr(0, slash), false);
  if (!below.ok()) return {Finding::Changed, "cannot be read (" + below.problem + ")"};
  const std::string leaf = slash == std::string::npos ? saved.path : saved.path.substr(slash + 1);
  // O_NONBLOCK: a fifo swapped in after the look above must not hang us.
  UniqueFd fd(
      ::openat(below.fd.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    const int error = errno;
    if (error == ENOENT) return {Finding::Missing, {}};
    if (error == ELOOP) return {Finding::Changed, "a link, not a file"};
    return {Finding::Changed, "cannot be read (" + std::string(std::strerror(error)) + ")"};
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    return {Finding::Changed, "not a plain file"};
  }
  StreamDigest digest;
  std::vector<std::uint8_t> buffer(kReadBlock);
  std::uint64_t total = 0;
  for (;;) {
    if (stop != nullptr && stop->cancelled()) return {Finding::Interrupted, {}};
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {Finding::Changed, "cannot be read (" + std::string(std::strerror(errno)) + ")"};
    if (got == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(got));
    total += static_cast<std::uint64_t>(got);
    done(static_cast<std::uint64_t>(got));
  }
  if (total != saved.size) {
    return {Finding::Changed, "size " + std::to_string(total) + ", recorded " + std::to_string(saved.size)};
  }
  const std::string sha256 = digest.sha256Hex();
  if (sha256.empty()) return {Finding::Changed, "cannot be read (no digest)"};
  if (sha256 != saved.sha256) return {Finding::Changed, "content differs from the recorded SHA-256"};
  return {Finding::Holds, {}};
}

struct Bad {
  const SavedPicture* picture;
  Finding finding;
  std::string what;
};

}  // namespace

int RunVerify(const ExportOptions& options, const ExportIo& io) {
  const fs::path folder(options.outDir);
  const auto fail = [&](const std::string& message) {
    io.err << "lumbrin-export: " << options.outDir << ": " << message << "\n" << std::flush;
    return kExitFolder;
  };
  // Nothing is created: a mistyped folder must not read as an empty export.
  struct stat folderInfo {};
  if (::stat(folder.c_str(), &folderInfo) != 0) {
    return fail(errno == ENOENT ? "no such folder"
                                : FolderTroubleText(TroubleOfErrno(errno), std::strerror(errno)));
  }
  if (!S_ISDIR(folderInfo.st_mode)) return fail("not a folder");
  struct stat stateInfo {};
  if (::lstat((folder / kStateFileName).c_str(), &stateInfo) != 0 && errno == ENOENT) {
    return fail(std::string("no export state (") + kStateFileName + ") in it; nothing to check");
  }
  FolderLock lock;
  switch (lock.acquire(folder)) {
    case FolderLock::Result::Locked:
      break;
    case FolderLock::Result::Busy:
      return fail("an export is writing into it; check it when that has ended");
    case FolderLock::Result::Failed:
      return fail(lock.problem());
  }
  std::string error;
  const std::unique_ptr<ExportState> state = ExportState::Open(folder, &error);
  if (!state) return fail(error);

  // Records of paths the exporter would not use are ignored by it too.
  std::vector<SavedPicture> records = state->all();
  records.erase(std::remove_if(records.begin(), records.end(),
                               [](const SavedPicture& saved) {
                                 return !IsExportPath(saved.path) || saved.path == kFailuresFileName;
                               }),
                records.end());
  std::sort(records.begin(), records.end(),
            [](const SavedPicture& a, const SavedPicture& b) { return a.path < b.path; });
  std::uint64_t totalBytes = 0;
  for (const SavedPicture& saved : records) totalBytes += saved.size;

  VerifyProgress progress(io.err, io.errIsTerminal && !options.quiet, records.size(), totalBytes);
  std::vector<Bad> bad;
  std::size_t checked = 0;
  std::size_t bySizeOnly = 0;
  std::uint64_t bytes = 0;
  bool interrupted = false;
  bool unmarked = false;
  for (const SavedPicture& saved : records) {
    progress.update(checked, bytes);
    const std::uint64_t before = bytes;
    const Checked result = CheckFile(folder, saved, io.stop, [&](std::uint64_t n) {
      bytes += n;
      progress.update(checked, bytes);
    });
    if (result.finding == Finding::Interrupted) {
      interrupted = true;
      break;
    }
    bytes = before + saved.size;  // a short or missing file counts as checked whole
    ++checked;
    if (result.finding == Finding::HoldsBySize) ++bySizeOnly;
    if (result.finding != Finding::Missing && result.finding != Finding::Changed) continue;
    if (!state->markBad(saved.id)) unmarked = true;
    progress.clear();
    bad.push_back({&saved, result.finding, result.what});
    if (!options.json) {
      io.out << (result.finding == Finding::Missing ? "missing: " : "changed: ") << Printable(saved.path)
             << " (id " << Printable(saved.id) << ")";
      if (result.finding == Finding::Changed) io.out << ": " << result.what;
      io.out << "\n" << std::flush;
    }
  }
  progress.update(checked, bytes, true);
  progress.clear();

  const auto count = [&](Finding finding) {
    return static_cast<std::size_t>(
        std::count_if(bad.begin(), bad.end(), [finding](const Bad& b) { return b.finding == finding; }));
  };
  const std::size_t missing = count(Finding::Missing);
  const std::size_t changed = count(Finding::Changed);
  if (options.json) {
    io.out << "{\"folder\":" << JsonString(options.outDir) << ",\"checked\":" << checked
           << ",\"files\":" << records.size() << ",\"bytes\":" << bytes << ",\"sizeOnly\":" << bySizeOnly
           << ",\"missing\":" << missing << ",\"changed\":" << changed
           << ",\"interrupted\":" << (interrupted ? "true" : "false") << ",\"bad\":[";
    for (std::size_t i = 0; i < bad.size(); ++i) {
      io.out << (i ? "," : "") << "{\"id\":" << JsonString(bad[i].picture->id)
             << ",\"path\":" << JsonString(bad[i].picture->path)
             << ",\"finding\":" << (bad[i].finding == Finding::Missing ? "\"missing\"" : "\"changed\"")
             << ",\"what\":" << JsonString(bad[i].what) << "}";
    }
    io.out << "]}\n";
  } else {
    io.out << (interrupted ? "interrupted after checking " : "checked ") << checked
           << (checked == 1 ? " file" : " files") << " (" << FormatBytes(static_cast<double>(bytes))
           << ") in " << Printable(options.outDir) << ": ";
    if (bad.empty()) {
      io.out << (interrupted ? "all of those hold" : "all hold");
    } else {
      io.out << missing << " missing, " << changed
             << " changed; the next run of lumbrin-export fetches them again";
    }
    if (bySizeOnly > 0) {
      io.out << " (" << bySizeOnly << " saved before digests were recorded: checked by size only)";
    }
    io.out << "\n";
  }
  io.out << std::flush;
  if (unmarked) {
    io.err << "lumbrin-export: " << options.outDir << ": " << kStateFileName
           << " cannot be written; changed files of the same size are not fetched again\n"
           << std::flush;
  }
  if (interrupted) return kExitInterrupted;
  return bad.empty() ? kExitOk : kExitSomeFailed;
}

}  // namespace lumbrin::cli
