#pragma once
// Downloading and saving one picture.
//
// Thread contract: DownloadPicture runs on a download worker (the single
// worker, or one of up to ten picture threads at once). Pictures are never
// half saved: the file under the picture's name is replaced only by a
// complete, verified download, and a failed one leaves nothing behind.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/text.h"
#include "gallery/host.h"
#include "gallery/part_file.h"
#include "gallery/service.h"
#include "gallery/size_text.h"

namespace lumbrin {

// Bound on one picture file, so a server cannot fill the disk.
inline constexpr std::uint64_t kMaxPictureBytes = std::uint64_t{16} << 30;

enum class PictureFailure {
  None,
  NoLink,     // the storage answer held no link
  NoAnswer,   // the link gave no answer
  NoTarget,   // the link's answer named no file address
  Http,       // the file request answered another status than 200
  Transport,  // connection failed or broke off
  TimedOut,
  Cancelled,
  ErrorPage,  // a JSON or HTML answer where a file was expected
  Empty,
  Incomplete,  // fewer or more bytes than announced
  Mismatch,    // the bytes disagree with the size or digest the day page states
  TooLarge,
  Write,        // the file could not be written in full
  Undecodable,  // sent in a content encoding that is unknown, or whose data is broken
};

struct PictureResult {
  PictureFailure failure = PictureFailure::None;
  int status = 0;           // of the file request, when it was made
  std::uint64_t bytes = 0;  // saved
  [[nodiscard]] bool ok() const { return failure == PictureFailure::None; }
};

// One attempt of the whole chain for picture `id`, fetched into a part file
// for `folder` / `name` (`name`: safe UTF-8 components below `folder`, see
// SafeFileName and PartFile): the final name only ever holds a complete
// file.
struct PictureFetch {
  PictureFailure failure = PictureFailure::None;
  Judged judged;       // the same failure as a verdict, for callers that retry
  int status = 0;      // of the file request, when it was made
  std::string sha256;  // of the bytes received, lower-case hex, when ok
  std::string sha1;
  // When ok: the verified file, not yet committed (fsync and rename are left
  // to the caller, so they need not hold up the next download). Dropping it
  // removes the part file.
  std::unique_ptr<PartFile> file;
  [[nodiscard]] bool ok() const { return failure == PictureFailure::None; }
};
// `received` counts body bytes as they arrive (progress), also of attempts
// that fail; may be null. A file that disagrees with what `stated` (the day
// page's picture, may be null) says of its size or SHA-1 fails as Mismatch
// (transient: the next attempt may bring the right bytes).
//
// `openFile`, when given, may yield the part file for `folder`/`name` in
// place of opening it here once the link is resolved: a caller may have it
// opened on another thread while the link requests are under way, since
// creating a file in a busy folder can take a good part of a request. When
// it yields none, the file is opened here.
[[nodiscard]] PictureFetch FetchPictureFile(RunContext& context, LocalView id,
                                            const std::filesystem::path& folder, const std::string& name,
                                            std::atomic<std::uint64_t>* received = nullptr,
                                            const ListedPicture* stated = nullptr,
                                            const std::function<std::unique_ptr<PartFile>()>& openFile = {});

// FetchPictureFile, then the commit. Logs nothing and leaves activeWorkers
// alone, for callers with their own scheduling.
[[nodiscard]] PictureResult SavePicture(RunContext& context, LocalView id,
                                        const std::filesystem::path& folder, const std::string& name,
                                        std::atomic<std::uint64_t>* received = nullptr);

// A short reason for the failure line, e.g. "（HTTP 500）"; empty on success.
[[nodiscard]] LocalText FailureReason(const PictureResult& result);

// Saves picture `id` into host.saveFolder() under its safe file name (see
// SafeFileName), logs its line and the following empty line, counts it in
// host.counters() (the caller counted it as taken), and then, as its last
// access to the host, decrements activeWorkers (which the caller
// incremented for it).
void DownloadPicture(Host& host, LocalView id, LocalView fileName);

// Thread routine of a picture thread: DownloadPicture on copies of its texts.
std::int32_t PictureWorker(Host& host, LocalView id, LocalView fileName);

}  // namespace lumbrin
