// Legal but unusual answers of the service, through the window's own path
// (listing into the picture list, then the downloads): ids sent as JSON
// numbers and files sent in a content encoding nobody asked for.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fake_gallery.h"
#include "gallery/listing.h"
#include "gallery/picture_download.h"
#include "gallery/runs.h"
#include "gallery/service.h"
#include "test_host.h"
#include "text/charset.h"
#include "text_checks.h"

namespace lumbrin {
namespace {

namespace fs = std::filesystem;
using fake::FakeGallery;
using fake::FakeGalleryOptions;
using fake::RequestKind;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Service {
  explicit Service(FakeGalleryOptions options) : fake(std::move(options)) {
    EXPECT_TRUE(fake.start());
    host = std::make_unique<test::TestHost>(fake.baseUrl());
    host->setCookie(Utf8ToLocal(fake.validCookie()));
  }
  // Every picture listed, then downloaded by the single worker; the log's
  // picture lines in order.
  std::vector<std::string> listAndDownload() {
    ListAllPictures(*host);
    EXPECT_EQ(host->rows().size(), fake.pictures().size());
    RunSingleWorker(*host);
    std::vector<std::string> lines;
    const std::string log = host->log();
    for (std::size_t start = 0, end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2) {
      const std::string line = log.substr(start, end - start);
      if (line.find("- - ") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  FakeGallery fake;
  std::unique_ptr<test::TestHost> host;
};

FakeGalleryOptions Pictures(int count) {
  FakeGalleryOptions options;
  options.picturesOfDay = {count};
  options.minSize = 1000;
  options.maxSize = 120000;
  return options;
}

TEST(OddAnswers, IdsSentAsNumbersKeepEveryDigitFromListToFile) {
  FakeGalleryOptions options = Pictures(5);
  options.idsAsNumbers = true;
  Service s(options);
  const std::vector<std::string> lines = s.listAndDownload();
  const auto& pictures = s.fake.pictures();
  ASSERT_EQ(lines.size(), pictures.size());
  std::vector<std::string> asked;
  for (const auto& r : s.fake.requests()) {
    if (r.kind == RequestKind::Storage) asked.push_back(test::QueryValueOf(r.query, "id"));
  }
  ASSERT_EQ(asked.size(), pictures.size());
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const auto& p = pictures[i];
    EXPECT_EQ(LocalToUtf8(s.host->rows()[i][0]), p.id);  // the window's list
    EXPECT_EQ(asked[i], p.id);                           // the storage request
    EXPECT_NE(lines[i].find("下载成功"), std::string::npos) << lines[i];
    const ByteBuffer content = s.fake.contentOf(p.id);
    EXPECT_EQ(ReadAll(s.host->folder() / p.fileName), std::string(content.begin(), content.end()));
  }
}

TEST(OddAnswers, EncodedFilesAreSavedDecodedAndCheckedAsDecoded) {
  for (const char* encoding : {"gzip", "deflate", "raw-deflate"}) {
    for (const bool answersToo : {false, true}) {
      SCOPED_TRACE(std::string(encoding) + (answersToo ? " with answers" : ""));
      Service s(Pictures(3));
      s.fake.setContentEncoding(encoding, answersToo);
      const std::vector<std::string> lines = s.listAndDownload();
      ASSERT_EQ(lines.size(), 3u);
      for (std::size_t i = 0; i < 3; ++i) {
        const auto& p = s.fake.pictures()[i];
        EXPECT_NE(lines[i].find("下载成功"), std::string::npos) << lines[i];
        const ByteBuffer content = s.fake.contentOf(p.id);
        EXPECT_EQ(ReadAll(s.host->folder() / p.fileName), std::string(content.begin(), content.end()));
      }
      for (const auto& r : s.fake.requests()) EXPECT_FALSE(r.hasHeader("Accept-Encoding"));
    }
  }
}

// The stated size and SHA-1 of the day page are checked against the decoded
// bytes; an encoding that cannot be decoded fails clearly and saves nothing.
TEST(OddAnswers, StatedSizeAndDigestHoldForDecodedBytesAndUnknownEncodingsFail) {
  Service s(Pictures(2));
  std::vector<ListedPicture> listed;
  ASSERT_TRUE(ReadDayPage(FetchDayGallery(*s.host, s.fake.dayKeys()[0]), s.fake.dayKeys()[0], listed));
  ASSERT_EQ(listed.size(), 2u);
  ASSERT_TRUE(listed[0].statedSize.has_value());
  ASSERT_FALSE(listed[0].statedSha1.empty());
  const fs::path folder = s.host->folder();

  s.fake.setContentEncoding("gzip");
  PictureFetch fetched = FetchPictureFile(*s.host, listed[0].id, folder, "a.jpg", nullptr, &listed[0]);
  ASSERT_TRUE(fetched.ok()) << fetched.judged.reason;
  EXPECT_EQ(fetched.file->written(), *listed[0].statedSize);
  EXPECT_EQ(fetched.sha1, listed[0].statedSha1);

  s.fake.setContentEncoding("br");
  fetched = FetchPictureFile(*s.host, listed[1].id, folder, "b.jpg", nullptr, &listed[1]);
  EXPECT_EQ(fetched.failure, PictureFailure::Undecodable);
  EXPECT_EQ(fetched.judged.verdict, Verdict::Permanent);
  EXPECT_EQ(fetched.judged.reason, "cannot decode the answer's content encoding \"br\"");
  fetched = {};

  // The window's log names the failure; no file is left behind.
  ListAllPictures(*s.host);
  RunSingleWorker(*s.host);
  const std::string log = s.host->log();
  EXPECT_NE(log.find(s.fake.pictures()[0].fileName + "下载失败（无法解码）"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(folder / s.fake.pictures()[0].fileName));
}

}  // namespace
}  // namespace lumbrin
