/*
 * Fetches one picture by resolving its full-size link, streaming the body through a counting and
 * digesting sink into a part file, and judging the finished transfer before anything may be
 * committed. FetchPictureFile hands back a verified but uncommitted file in the PictureFetch.
 * SavePicture commits it at once, and DownloadPicture wraps SavePicture with a log line and the
 * host's counters. Judge takes the checks in a fixed order, so the first one that applies names
 * the failure; the size and SHA-1 that the day page states are checked only after Judge has
 * passed.
 */
#include "gallery/picture_download.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <optional>

#include "base/ascii.h"
#include "gallery/digest.h"
#include "gallery/file_names.h"
#include "gallery/link_resolution.h"
#include "gallery/part_file.h"
#include "gallery/timestamp.h"
#include "http/header_text.h"
#include "http/web_request.h"
#include "text/charset.h"

namespace lumbrin {
namespace {

// Upper-cases ASCII letters only, byte by byte, and leaves every other byte as it is; it is used
// on the size text of the success line.
LocalText UpperAscii(LocalText text) {
  for (char& c : text) c = AsciiUpper(c);
  return text;
}

PictureFailure FromResolve(ResolveFailure failure) {
  switch (failure) {
    case ResolveFailure::None:
      return PictureFailure::None;
    case ResolveFailure::NoLink:
      return PictureFailure::NoLink;
    case ResolveFailure::NoAnswer:
      return PictureFailure::NoAnswer;
    case ResolveFailure::NoTarget:
      return PictureFailure::NoTarget;
  }
  // Reached only by a value outside the named cases, which falls back to NoLink.
  return PictureFailure::NoLink;
}

// On the way to the part file: counts body bytes for a progress display and
// digests them.
class CountingSink final : public BodySink {
public:
  // `received` may be null, and then nothing is counted; the digest runs either way.
  CountingSink(PartFile& file, std::atomic<std::uint64_t>* received) : file_(file), received_(received) {}
  bool begin(int status, const LocalText& headers) override {
    // The headers are kept so that a Retry-After can still be read after a failed fetch
    // (NoteRetryAfter); whether the status is taken is decided by the part file.
    headers_ = headers;
    return file_.begin(status, headers);
  }
  bool write(const std::uint8_t* data, std::size_t size) override {
    // Counting and digesting come before the part file's write, so the bytes of a write the file
    // refuses are still counted as received. Relaxed ordering is enough, since only a progress
    // display reads the count.
    if (received_ != nullptr) received_->fetch_add(size, std::memory_order_relaxed);
    digest_.update(data, size);
    return file_.write(data, size);
  }
  StreamDigest& digest() { return digest_; }
  const LocalText& headers() const { return headers_; }

private:
  PartFile& file_;
  std::atomic<std::uint64_t>* received_;
  StreamDigest digest_;
  LocalText headers_;
};

// Judges a finished file request: only a whole file passes.
void Judge(PictureFetch& fetch, PartFile& file, const WebResponseInfo& info) {
  // The part file's status is the one begin() saw; when begin() never ran it is 0, and the
  // transport's status is used instead.
  fetch.status = file.status() != 0 ? file.status() : info.status;
  const auto fail = [&fetch](PictureFailure failure, Judged judged) {
    fetch.failure = failure;
    fetch.judged = std::move(judged);
  };
  const auto transient = [](std::string reason) { return Judged{Verdict::Transient, std::move(reason)}; };
  const auto permanent = [](std::string reason) { return Judged{Verdict::Permanent, std::move(reason)}; };
  // A copy that carries the chosen status, so that JudgeTransfer and fetch.status agree.
  WebResponseInfo transfer = info;
  transfer.status = fetch.status;
  // The order decides the failure: a transfer that was both cancelled and timed out counts as
  // Cancelled, and a non-200 status wins over any failure of the file.
  if (info.cancelled) return fail(PictureFailure::Cancelled, JudgeTransfer(transfer));
  if (fetch.status == 0) {
    return fail(info.timedOut ? PictureFailure::TimedOut : PictureFailure::Transport,
                JudgeTransfer(transfer));
  }
  if (fetch.status != 200) {
    // A status refused at begin() leaves the transfer cut; the status says it all.
    transfer.completed = true;
    return fail(PictureFailure::Http, JudgeTransfer(transfer));
  }
  // Both the file's own failures are permanent verdicts; the write failure's message names a full
  // disk when diskFull() is set.
  if (file.tooLarge()) return fail(PictureFailure::TooLarge, permanent("file too large"));
  if (file.writeFailed()) {
    return fail(PictureFailure::Write, permanent(file.diskFull() ? "cannot write the file: the disk is full"
                                                                 : "cannot write the file"));
  }
  if (info.encodingUnknown || info.encodingBroken)
    return fail(PictureFailure::Undecodable, JudgeTransfer(transfer));
  if (!info.completed) {
    return fail(info.timedOut ? PictureFailure::TimedOut : PictureFailure::Transport,
                JudgeTransfer(transfer));
  }
  // The transport's Content-Type comes first, and the one begin() read is used only when it is
  // empty. A match in any case, such as "text/html; charset=utf-8", counts as an error page.
  const LocalText& type = info.contentType.empty() ? file.contentType() : info.contentType;
  if (FindIgnoringAsciiCase(type, "json") != LocalView::npos ||
      FindIgnoringAsciiCase(type, "html") != LocalView::npos) {
    return fail(PictureFailure::ErrorPage, transient("the service answered an error page"));
  }
  if (file.written() == 0) return fail(PictureFailure::Empty, transient("empty answer"));
  // The announced length counts the bytes as sent, encoded or not.
  const std::uint64_t sent = info.contentEncoding.empty() ? file.written() : info.bodyBytes;
  // For example, 900 bytes sent gzip-encoded and written as 2000 pass against a Content-Length of
  // 900. Without an encoding, 2000 written against 900 fails. Passing every check leaves the
  // failure at None.
  if (info.contentLength && *info.contentLength != sent) {
    return fail(PictureFailure::Incomplete, transient("file cut short"));
  }
}

}  // namespace

PictureFetch FetchPictureFile(RunContext& context, LocalView id, const std::filesystem::path& folder,
                              const std::string& name, std::atomic<std::uint64_t>* received,
                              const ListedPicture* stated,
                              const std::function<std::unique_ptr<PartFile>()>& openFile) {
  PictureFetch fetch;
  // The link is resolved before any file is made, so a picture without a link creates nothing on
  // disk.
  const FullSizeTarget target = ResolveFullSize(context, id);
  if (!target.ok()) {
    fetch.failure = FromResolve(target.failure);
    fetch.judged = target.judged;
    return fetch;
  }
  // `openFile` may yield null, and then the file is opened here with the default Create::Now.
  std::unique_ptr<PartFile> file = openFile ? openFile() : nullptr;
  if (!file) file = std::make_unique<PartFile>(folder, name, kMaxPictureBytes);
  if (!file->isOpen()) {
    fetch.failure = PictureFailure::Write;
    fetch.judged = {Verdict::Permanent, "cannot create a file in the folder"};
    return fetch;
  }
  CountingSink sink(*file, received);
  WebResponseInfo info;
  (void)PostForFullSize(context, target.url, target.meta, &sink, &info);
  Judge(fetch, *file, info);
  if (!fetch.ok()) {
    // The headers are looked at for a Retry-After only on failure.
    NoteRetryAfter(fetch.judged, sink.headers());
    return fetch;
  }
  // The digests cover exactly the bytes that were passed to the part file's write().
  fetch.sha256 = sink.digest().sha256Hex();
  fetch.sha1 = sink.digest().sha1Hex();
  // The size is checked first, then the SHA-1; an empty stated SHA-1 means none was stated, and
  // the two are compared as text, case included. On every early return the file is dropped with
  // `file`, which removes the part file.
  if (stated != nullptr && stated->statedSize && *stated->statedSize != file->written()) {
    fetch.failure = PictureFailure::Mismatch;
    fetch.judged = {Verdict::Transient, "the file is not the size the service states (" +
                                            std::to_string(file->written()) + " of " +
                                            std::to_string(*stated->statedSize) + " bytes)"};
    return fetch;
  }
  if (stated != nullptr && !stated->statedSha1.empty() && stated->statedSha1 != fetch.sha1) {
    fetch.failure = PictureFailure::Mismatch;
    fetch.judged = {Verdict::Transient, "the file's SHA-1 differs from the one the service states"};
    return fetch;
  }
  fetch.file = std::move(file);
  return fetch;
}

PictureResult SavePicture(RunContext& context, LocalView id, const std::filesystem::path& folder,
                          const std::string& name, std::atomic<std::uint64_t>* received) {
  PictureFetch fetch = FetchPictureFile(context, id, folder, name, received);
  // The byte count stays 0 on any failure.
  PictureResult result{fetch.failure, fetch.status, 0};
  if (!fetch.ok()) return result;
  if (!fetch.file->commit()) {
    // A failed commit reports Write but keeps the fetch's status.
    result.failure = PictureFailure::Write;
    return result;
  }
  result.bytes = fetch.file->written();
  return result;
}

LocalText FailureReason(const PictureResult& result) {
  switch (result.failure) {
    case PictureFailure::None:
      return {};
    case PictureFailure::NoLink:
      return Utf8ToLocal("（无下载链接）");
    case PictureFailure::NoAnswer:
      return Utf8ToLocal("（链接无应答）");
    case PictureFailure::NoTarget:
      return Utf8ToLocal("（无文件地址）");
    case PictureFailure::Http:
      // The status number is appended, so a status of 500 gives a reason that reads "HTTP 500".
      return Utf8ToLocal("（HTTP ") + std::to_string(result.status) + Utf8ToLocal("）");
    case PictureFailure::Transport:
      return Utf8ToLocal("（连接中断）");
    case PictureFailure::TimedOut:
      return Utf8ToLocal("（超时）");
    case PictureFailure::Cancelled:
      return Utf8ToLocal("（已取消）");
    case PictureFailure::ErrorPage:
      return Utf8ToLocal("（服务返回错误页）");
    case PictureFailure::Empty:
      return Utf8ToLocal("（空文件）");
    case PictureFailure::Incomplete:
      return Utf8ToLocal("（文件不完整）");
    case PictureFailure::Mismatch:
      return Utf8ToLocal("（文件校验失败）");
    case PictureFailure::TooLarge:
      return Utf8ToLocal("（文件过大）");
    case PictureFailure::Write:
      return Utf8ToLocal("（写入失败）");
    case PictureFailure::Undecodable:
      return Utf8ToLocal("（无法解码）");
  }
  return {};
}

void DownloadPicture(Host& host, LocalView id, LocalView fileName) {
  std::atomic<std::int32_t>& activeWorkers = host.state().activeWorkers;
  RunCounters& counters = host.counters();
  bool saved = false;
  // Only the naming, the save and the logging are inside the try block.
  try {
    const std::string name = SafeFileName(fileName, id);
    const PictureResult result = SavePicture(host, id, host.saveFolder(), name, &counters.bytesReceived());
    saved = result.ok();
    LocalText line = FormatDateTime(NowOleDate(host.clock()), "-", ":", 3) + "- - " + Utf8ToLocal(name);
    if (result.ok()) {
      line += Utf8ToLocal("大小：") + UpperAscii(FormatSize(std::to_string(result.bytes))) +
              Utf8ToLocal(" 下载成功！\r\n");
    } else {
      line += Utf8ToLocal("下载失败") + FailureReason(result) + "\r\n";
    }
    host.appendLog(line);
    host.appendLog("\r\n");
  } catch (const std::exception&) {
    // Out of memory or the like: the slot is still given back below.
  }
  // These steps are outside the try, so they run on every path, an exception included.
  // activeWorkers goes last, because the host may not be touched after it.
  counters.pictureEnded(saved);
  activeWorkers.fetch_sub(1);
}

std::int32_t PictureWorker(Host& host, LocalView id, LocalView fileName) {
  // The views are copied into LocalText before the call. The routine always returns 0.
  DownloadPicture(host, LocalText(id), LocalText(fileName));
  return 0;
}

}  // namespace lumbrin
