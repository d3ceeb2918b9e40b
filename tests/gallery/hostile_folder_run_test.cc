// The window's download run into a save folder that is not what it seems:
// names one file system holds as one file, and a link planted under a
// picture's name.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "fake_gallery.h"
#include "gallery/listing.h"
#include "gallery/runs.h"
#include "test_host.h"
#include "text/charset.h"

namespace lumbrin {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened reads as an empty string, so a
// missing file fails the comparisons below instead of throwing.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(WindowRun, CaseAndNormalisationTwinsGetTheirIdAndAPlantedLinkIsNotWrittenThrough) {
  fake::FakeGalleryOptions options;
  // 101 and 102 differ only in letter case, and 103 and 104 are the precomposed and decomposed
  // spellings of one name. 105 takes the name where a link is planted below, and 106 is an
  // ordinary picture to compare against.
  options.explicitPictures = {{"20210301", "101", "IMG.JPG", "", 1500, ""},
                              {"20210301", "102", "img.jpg", "", 2500, ""},
                              {"20210301", "103", "\u00e9t\u00e9.jpg", "", 3500, ""},
                              {"20210301", "104", "e\u0301te\u0301.jpg", "", 4500, ""},
                              {"20210301", "105", "victim.jpg", "", 5500, ""},
                              {"20210301", "106", "ok.jpg", "", 6500, ""}};
  fake::FakeGallery fake(options);
  ASSERT_TRUE(fake.start());
  test::TestHost host(fake.baseUrl(), fake.caFile());
  host.setCookie(Utf8ToLocal(fake.validCookie()));
  const fs::path outside = host.root() / "outside.txt";
  // The link's target lies outside the save folder, and its text "keep" must still be there after
  // the run.
  std::ofstream(outside) << "keep";
  fs::create_directories(host.folder());
  fs::create_symlink(outside, host.folder() / "victim.jpg");

  ListAllPictures(host);
  // All six rows must be listed before the run starts, including the twin names and the name the
  // link occupies.
  ASSERT_EQ(host.rows().size(), 6U);
  RunSingleWorker(host);

  const auto content = [&](const char* id) {
    const ByteBuffer bytes = fake.contentOf(id);
    return std::string(bytes.begin(), bytes.end());
  };
  std::map<std::string, std::string> saved;
  // Symlinks are skipped, so the planted link is never read through and counted as a saved
  // picture.
  for (const auto& entry : fs::directory_iterator(host.folder())) {
    if (!entry.is_symlink()) saved[entry.path().filename().string()] = ReadAll(entry.path());
  }
  // The first of each twin pair keeps its name as given, and the later one gets "_" plus its id
  // before the extension, so img.jpg from 102 becomes img_102.jpg. victim.jpg has no entry because
  // only the link stands at that name.
  const std::map<std::string, std::string> expected = {{"IMG.JPG", content("101")},
                                                       {"img_102.jpg", content("102")},
                                                       {"\u00e9t\u00e9.jpg", content("103")},
                                                       {"e\u0301te\u0301_104.jpg", content("104")},
                                                       {"ok.jpg", content("106")}};
  EXPECT_EQ(saved, expected);
  // The link must still be a link and its target untouched, so the download did not write through
  // it or replace it.
  EXPECT_TRUE(fs::is_symlink(host.folder() / "victim.jpg"));
  EXPECT_EQ(ReadAll(outside), "keep");
  // The log must hold victim.jpg followed by the shown failure text. The whole log is printed when
  // it does not.
  EXPECT_NE(host.log().find("victim.jpg\u4e0b\u8f7d\u5931\u8d25"), std::string::npos) << host.log();
}

}  // namespace
}  // namespace lumbrin
