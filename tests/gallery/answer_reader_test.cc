// The native reader of day pages, storage and link answers against the
// script engine: on every answer the fake gives, and on odd answers, both
// read the same fields (the native one may leave an answer to the engine,
// never read it otherwise).

#include "gallery/answer_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/json_object.h"
#include "fake_gallery.h"
#include "gallery/link_resolution.h"
#include "gallery/service.h"
#include "test_host.h"
#include "text/charset.h"

namespace lumbrin {
namespace {

using fake::FakeGallery;
using fake::FakeGalleryOptions;

// Checks that the native (Fast) reader of day pages and link answers reads the same fields as the
// Script reader, both on every answer a fake gallery gives and on a list of unusual texts.
// Describe flattens a picture list into text so two lists compare as strings. DayPageAgrees runs
// both readers over one day page and reports whether FastReadDayPage decided by itself.
// MembersAgree compares FastReadMembers with JsonObject lookups. A FastRead result without a value
// means the native reader left the answer to the engine, which the tests allow but count.
std::string Describe(const std::vector<ListedPicture>& pictures) {
  std::string text;
  for (const ListedPicture& p : pictures) {
    // A missing statedSize prints as "-" so it cannot pass for a stated size of 0, and the "|"
    // separators make a shifted field show up in the comparison.
    text += p.id + "|" + p.thumbnail + "|" + p.fileName + "|" + p.day + "|" +
            (p.statedSize ? std::to_string(*p.statedSize) : "-") + "|" + p.statedSha1 + "\n";
  }
  return text;
}

// Reads `answer` both ways; true when the native reader decided.
bool DayPageAgrees(const std::string& answer) {
  std::vector<ListedPicture> script;
  std::vector<ListedPicture> fast;
  // Both readers get the same day key, and their boolean results must match as well as their
  // pictures, so one reader failing while the other succeeds is caught even when both lists are
  // empty.
  const bool scriptRead = ReadDayPage(answer, "20210301", script, AnswerReader::Script);
  const bool fastRead = ReadDayPage(answer, "20210301", fast, AnswerReader::Fast);
  EXPECT_EQ(scriptRead, fastRead) << answer;
  EXPECT_EQ(Describe(script), Describe(fast)) << answer;
  std::vector<ListedPicture> unused;
  // A third read only to learn whether the native path decided; its pictures are dropped because
  // the Fast-mode ReadDayPage above was already compared.
  return FastReadDayPage(answer, "20210301", unused).has_value();
}

bool MembersAgree(const std::string& answer, const std::vector<std::string>& paths) {
  const auto fast = FastReadMembers(answer, paths);
  // When the native reader declines there is nothing to compare, and false tells the caller the
  // engine would take over.
  if (!fast) return false;
  JsonObject object;
  const bool parsed = object.parse(answer);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // If the text does not parse as JSON, every member must come back as empty text from the
    // native reader too.
    EXPECT_EQ((*fast)[i], parsed ? object.getText(paths[i]) : LocalText()) << answer << " at " << paths[i];
  }
  return true;
}

TEST(AnswerReader, AgreesWithTheEngineOnEveryAnswerOfTheFake) {
  // Four fake setups: ids as strings or as numbers, names plain or unsafe.
  for (const bool idsAsNumbers : {false, true}) {
    for (const bool unsafeNames : {false, true}) {
      FakeGalleryOptions options;
      options.days = 2;
      options.picturesPerDay = 12;
      options.idsAsNumbers = idsAsNumbers;
      options.unsafeNames = unsafeNames;
      FakeGallery fake(options);
      ASSERT_TRUE(fake.start());
      test::TestHost host(fake.baseUrl());
      host.setCookie(Utf8ToLocal(fake.validCookie()));
      const TimelineOutcome timeline = AskTimeline(host);
      ASSERT_TRUE(timeline.judged.ok());
      std::size_t decided = 0;
      std::size_t listed = 0;
      for (const LocalText& day : timeline.dayKeys) {
        // Only page 0 of each day is fetched, so the count check after the loop holds only if that
        // page lists every picture of its day.
        const TextAnswer page = GetWithCookie(host, DayPageAddress(host, day, 0), kMaxDayPageBytes);
        ASSERT_TRUE(page.judged.ok());
        if (DayPageAgrees(page.text)) ++decided;
        std::vector<ListedPicture> pictures;
        // In Fast mode every real day page must be read successfully, whether natively or through
        // the engine.
        ASSERT_TRUE(ReadDayPage(page.text, day, pictures, AnswerReader::Fast));
        listed += pictures.size();
        for (const ListedPicture& picture : pictures) {
          // The storage request is built by hand with a fixed ts and callback name, so its answer
          // is checked apart from the link resolution code.
          const TextAnswer storage = GetWithCookie(
              host,
              ServiceBase(host) + "/gallery/storage?ts=1&id=" + QueryValue(picture.id) + "&callBack=cb_1_1",
              kMaxLinkAnswerBytes);
          EXPECT_TRUE(MembersAgree(storage.text, {"data.url", "code"})) << storage.text;
          JsonObject object;
          ASSERT_TRUE(object.parse(storage.text));
          const LocalText link = object.getText("data.url");
          // A storage answer without a url has no wrapped answer to fetch.
          if (link.empty()) continue;
          const LocalText wrapped = FetchWrappedAnswer(host, link, nullptr, nullptr);
          const LocalText name = CallbackNameOf(link);
          const std::size_t at = wrapped.find(name);
          ASSERT_NE(at, LocalText::npos) << wrapped;
          // The inner object is what lies between the callback name and the kWrappedAnswerEnd
          // marker: the name is cut from the front and the marker's length from the back.
          const LocalText inner =
              wrapped.substr(at + name.size(), wrapped.size() - at - name.size() - kWrappedAnswerEnd.size());
          EXPECT_TRUE(MembersAgree(inner, {"url", "meta"})) << inner;
        }
      }
      // The count of listed pictures over all days must equal the fake's picture count.
      EXPECT_EQ(listed, fake.pictures().size());
      // Plain names are read natively: the engine is the exception.
      if (!unsafeNames) {
        EXPECT_EQ(decided, timeline.dayKeys.size());
      }
    }
  }
}

TEST(AnswerReader, KeepsEveryDigitOfALongNumericId) {
  // The id is 2^63-1, the largest signed 64-bit value, whose last digits a double could not hold,
  // so it must come back as the same decimal text.
  const std::string answer =
      R"({"code":0,"data":{"galleries":[{"id":9223372036854775807,"fileName":"a.jpg","size":12,)"
      R"("bigThumbnailInfo":{"data":"t"}}]}})";
  EXPECT_TRUE(DayPageAgrees(answer));
  std::vector<ListedPicture> pictures;
  // optional<bool>(true) means the native reader decided and reported success.
  ASSERT_EQ(FastReadDayPage(answer, "20210301", pictures), std::optional<bool>(true));
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].id, "9223372036854775807");
  EXPECT_EQ(pictures[0].statedSize, std::optional<std::uint64_t>(12));
}

TEST(AnswerReader, AgreesOnOddAnswers) {
  const std::string item = R"("fileName":"a.jpg","bigThumbnailInfo":{"data":"t"})";
  // Index 0 is an empty list and index 6 a list with a null fileName. The other entries probe
  // value types, number forms, duplicate keys, escapes, invalid bytes, wrappers, trailing text,
  // truncation and 20000-deep nesting.
  const std::vector<std::string> pages = {
      R"({"code":0,"data":{"galleries":[]}})",
      R"({"code":401,"info":"login"})",
      R"({"code":"401"})",
      R"({"code":0,"data":{"galleries":null}})",
      R"({"code":0,"data":{"galleries":{}}})",
      R"({"code":0,"data":{"galleries":[1,"x",null]}})",
      R"({"data":{"galleries":[{"id":"1",)" + item + R"(},{"id":"2","fileName":null}]}})",
      R"({"data":{"galleries":[{"id":1.50,)" + item + R"(}]}})",
      R"({"data":{"galleries":[{"id":-0,)" + item + R"(}]}})",
      R"({"data":{"galleries":[{"id":1e3,)" + item + R"(}]}})",
      R"({"data":{"galleries":[{"id":"1e3",)" + item + R"(}]}})",
      R"({"data":{"galleries":[{"id":123456789012345678901234567890,)" + item + R"(}]}})",
      R"({"data":{"galleries":[{"id":true,)" + item + R"(}]}})",
      R"({"data":{"galleries":[{"id":{"a":1},)" + item + R"(}]}})",
      R"({"data":{"galleries":[{"id":"1","id":"2",)" + item + R"(}]}})",
      R"({"data":{"galleries":[{"id":"a\\b\"c\u00e9\u4e2d",)" + item + R"(}]}})",
      R"({"data":{"galleries":[{"id":"a\u0000b",)" + item + R"(}]}})",
      "{\"data\":{\"galleries\":[{\"id\":\"\xE2\x90\x80\"," + item + "}]}}",
      "{\"data\":{\"galleries\":[{\"id\":\"\xFF\xFE\"," + item + "}]}}",
      "{\"data\":{\"galleries\":[{\"id\":\"" + Utf8ToLocal("a\xE2\x90\x80") + "\"," + item + "}]}}",
      "{\"data\":{\"galleries\":[{\"id\":\"" + Utf8ToLocal("\xF0\x9F\x98\x80\xE4\xB8\xAD") + "\"," + item +
          "}]}}",
      R"({"data":{"galleries":[{"id":"\ud800",)" + item + R"(}]}})",
      R"({"data":{"galleries":[{"id":"1","size":"12","sha1":"ABCDEF0123456789ABCDEF0123456789ABCDEF01",)" +
          item + R"(}]}})",
      R"({"data":{"galleries":[{"id":"1","size":-5,)" + item + R"(}]}})",
      R"({"data":{"galleries":[{"id":"1","bigThumbnailInfo":"x"}]}})",
      R"( ( {"data":{"galleries":[{"id":"1"}]}} ) )",
      R"({"data":{"galleries":[{"id":"1"}]}} trailing)",
      R"({"data":{"galleries":[{"id":"1"}]}};)",
      R"({data:{galleries:[{id:'1'}]}})",
      R"({"data":{"galleries":[{"id":"1"}]})",
      "",
      "null",
      "[]",
      std::string(20000, '[') + std::string(20000, ']'),
  };
  for (const std::string& page : pages) {
    // Return values are ignored here: on these pages both readers only have to agree, whichever
    // one decides.
    DayPageAgrees(page);
    MembersAgree(page, {"code", "data.url", "data.galleries"});
  }
  // The plain forms are read natively.
  EXPECT_TRUE(DayPageAgrees(pages[0]));
  EXPECT_TRUE(DayPageAgrees(pages[6]));
  // Local text beyond ASCII too (a four-byte and a two-byte character).
  EXPECT_TRUE(DayPageAgrees(pages[20]));
  // A storage answer with a url, and a login failure, must both be read natively.
  EXPECT_TRUE(
      MembersAgree(R"({"code":0,"data":{"url":"https://x.invalid/a?b=1&c=2"}})", {"data.url", "code"}));
  EXPECT_TRUE(MembersAgree(R"({"code":401,"info":"login"})", {"data.url", "code"}));
}

}  // namespace
}  // namespace lumbrin
