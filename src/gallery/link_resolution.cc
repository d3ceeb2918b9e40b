/*
 * Finds where a picture's full-size file can be fetched, and fetches it. ResolveFullSize asks for
 * the storage link, takes a callback name out of it, fetches the link's wrapped answer, cuts the
 * JSON out between that name and kWrappedAnswerEnd, and reads its url and meta. PostForFullSize
 * then posts meta to that url. Each request first waits on context.beforeRequest(); when that wait
 * is refused, info is marked cancelled and nothing is sent.
 */
#include "gallery/link_resolution.h"

#include <memory>
#include <vector>

#include "data/json_object.h"
#include "gallery/answer_reader.h"
#include "gallery/service.h"
#include "gallery/timestamp.h"
#include "http/header_text.h"
#include "text/charset.h"

namespace lumbrin {
namespace {

struct UrlAndMeta {
  LocalText url;
  LocalText meta;
};

// With the fast reader chosen, the script engine is used only when the fast reader gives up. JSON
// the engine cannot parse yields an empty url and meta. The default argument keeps FetchFullSize
// on the script engine.
UrlAndMeta ParseUrlAndMeta(LocalView json, AnswerReader reader = AnswerReader::Script) {
  if (reader == AnswerReader::Fast) {
    if (const auto read = FastReadMembers(json, {"url", "meta"})) return {(*read)[0], (*read)[1]};
  }
  JsonObject object;
  if (!object.parse(json)) return {};
  return {object.getText("url"), object.getText("meta")};
}

}  // namespace

LocalText RequestStorageLink(RunContext& context, LocalView id) {
  return AskStorageLink(context, id).link;
}

namespace {

// What CallbackNameOf gives for a link without a callback name, converted
// once rather than for every picture.
const LocalText& NoCallbackName() {
  static const LocalText name = Utf8ToLocal("无");
  return name;
}

// The piece at `index` of those `text` splits into at `separator`, empty
// pieces not counted.
std::optional<LocalView> NonEmptyPiece(LocalView text, LocalView separator, std::size_t index) {
  // Only non-empty pieces count towards index: "a&&b&c" with "&" gives "a", "b", "c", so index 2
  // returns "c" and index 3 returns nullopt.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t hit = FindFromCharStart(text, separator, pos);
    const std::size_t end = hit == LocalView::npos ? text.size() : hit;
    if (end > pos && index-- == 0) return text.substr(pos, end - pos);
    if (hit == LocalView::npos) break;
    pos = hit + separator.size();
  }
  return std::nullopt;
}

}  // namespace

LocalText CallbackNameOf(LocalView link) {
  const std::optional<LocalView> field = NonEmptyPiece(link, "&", 3);
  const std::optional<LocalView> name = field ? NonEmptyPiece(*field, "=", 1) : std::nullopt;
  if (!name) return NoCallbackName();
  return LocalText(*name);
}

LocalText FetchWrappedAnswer(RunContext& context, LocalView link, WebResponseInfo* info, LocalText* headers) {
  // A text that is not a web address gives only the end marker, which ResolveFullSize reads as an
  // empty answer.
  if (!IsWebAddress(link)) return LocalText(kWrappedAnswerEnd);
  WebRequestParams params = ServiceRequestParams(context, LocalText(link), kMaxLinkAnswerBytes);
  params.method = kMethodGet;
  params.headerText = PageHeaderText(context);
  params.info = info;
  params.responseHeaders = headers;
  if (!context.beforeRequest()) {
    if (info != nullptr) info->cancelled = true;
    return LocalText(kWrappedAnswerEnd);
  }
  // The end marker always follows the answer, so TextBetween in ResolveFullSize finds an end even
  // when the answer lacks one.
  return AnswerText(WebRequest(params)) + LocalText(kWrappedAnswerEnd);
}

ByteBuffer FetchFullSize(RunContext& context, LocalView json) {
  const UrlAndMeta target = ParseUrlAndMeta(json);
  return PostForFullSize(context, target.url, target.meta);
}

ByteBuffer PostForFullSize(RunContext& context, LocalView url, LocalView meta, BodySink* sink,
                           WebResponseInfo* info) {
  if (!IsWebAddress(url)) return {};
  const LocalText base = ServiceBase(context);
  LocalText noCookie;
  WebRequestParams params = ServiceRequestParams(context, LocalText(url));
  params.method = kMethodPost;
  // Sent as bytes so the form goes out exactly as UTF-8; meta is the
  // service's own opaque value and goes back unencoded.
  params.bodyBytes = LocalTextToUtf8Bytes(LocalText("meta=") + LocalText(meta));
  // params keeps only the address of noCookie, which stays alive until WebRequest returns.
  params.cookie = &noCookie;
  params.headerText =
      ServiceHeaderText({{"referer", base}, {"origin", base}, {"user-agent", kServiceUserAgent}});
  params.sink = sink;
  params.info = info;
  // The answer is the file itself, not a text answer.
  params.maxBodyBytes = WebRequestParams{}.maxBodyBytes;
  if (!context.beforeRequest()) {
    if (info != nullptr) info->cancelled = true;
    return {};
  }
  return WebRequest(params);
}

FullSizeTarget ResolveFullSize(RunContext& context, LocalView id) {
  FullSizeTarget target;
  const StorageOutcome storage = AskStorageLink(context, id);
  // url and meta stay empty in every failed target.
  const auto fail = [&target](ResolveFailure failure, Judged judged) {
    target.failure = failure;
    target.judged = std::move(judged);
    return target;
  };
  if (!storage.judged.ok()) return fail(ResolveFailure::NoLink, storage.judged);
  const LocalText name = CallbackNameOf(storage.link);
  // Without a callback name there is nothing to cut the answer out by, so the link counts as
  // permanently unusable.
  if (name == NoCallbackName() || !IsWebAddress(storage.link)) {
    return fail(ResolveFailure::NoLink, {Verdict::Permanent, "no download link", true});
  }

  WebResponseInfo linkInfo;
  LocalText linkHeaders;
  const LocalText wrapped = FetchWrappedAnswer(context, storage.link, &linkInfo, &linkHeaders);
  // Only the marker came back: the request was not sent, was cancelled, or its body was empty.
  const bool silent = wrapped.size() == kWrappedAnswerEnd.size();
  if (Judged judged = JudgeTransfer(linkInfo); !judged.ok() || silent) {
    NoteRetryAfter(judged, linkHeaders);
    // A transfer judged fine that brought nothing becomes a transient "empty answer" after
    // NoteRetryAfter has read its headers. A silent answer is reported as NoAnswer even when the
    // transfer also failed.
    if (judged.ok()) judged = {Verdict::Transient, "empty answer"};
    judged.reason = "link: " + judged.reason;
    return fail(silent ? ResolveFailure::NoAnswer : ResolveFailure::NoTarget, std::move(judged));
  }
  const UrlAndMeta parsed =
      ParseUrlAndMeta(TextBetween(wrapped, name, kWrappedAnswerEnd), context.service().answerReader);
  if (!IsWebAddress(parsed.url)) {
    return fail(ResolveFailure::NoTarget, {Verdict::Transient, "the link's answer names no file"});
  }
  target.url = parsed.url;
  target.meta = parsed.meta;
  return target;
}

}  // namespace lumbrin
