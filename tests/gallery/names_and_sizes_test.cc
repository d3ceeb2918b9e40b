// Pure pieces of the download: size text, safe and distinct file names, the
// callback name of a storage link, and the part file that guards old files.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "gallery/file_names.h"
#include "gallery/link_resolution.h"
#include "gallery/part_file.h"
#include "gallery/picture_download.h"
#include "support/temp_dir.h"
#include "text/charset.h"

namespace lumbrin {
namespace {

namespace fs = std::filesystem;

// FormatSize reads a decimal count as text, so counts beyond 64 bits still format. Below 1024 the
// text is returned as given, leading zeros included. Larger values are divided by 1024 per unit,
// and at most two decimals are shown with trailing zeros dropped. So 1536 gives 1.5kb, and 1048575
// / 1024 = 1023.999 rounds to 1024kb.
TEST(FormatSize, UnitTableThresholdsAndOverflow) {
  struct Case {
    const char* count;
    const char* text;
  };
  const Case cases[] = {
      {"0", "0b"},
      {"1023", "1023b"},
      {"0100", "0100b"},  // below 1024 the text is kept as given
      {"1024", "1kb"},
      {"1536", "1.5kb"},
      {"1048575", "1024kb"},  // 1023.999... rounds up
      {"1048576", "1mb"},
      {"1073741824", "1gb"},
      {"2147483647", "2gb"},
      {"1610612736", "1.5gb"},
      {"1099511627775", "1024gb"},
      {"1099511627776", "1tb"},
      // Decimal thresholds against power-of-two divisors.
      {"1125899906842625", "1024tb"},  // just above 2^50, still tb
      {"1125899999999999", "1024tb"},
      {"1125900000000000", "1pb"},
      {"1152899999999999744", "1023.98pb"},
      {"1152900000000000000", "1eb"},  // just below 2^60, already eb
      {"1152921504606846976", "1eb"},
      {"9223372036854775807", "8eb"},
      // Beyond 64 bits.
      {"9223372036854775808", "8eb"},
      {"10000000000000000000", "8.67eb"},
      {"100000000000000000000", "86.74eb"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatSize(c.count), c.text) << c.count;
}

// Negative and NaN inputs give 0 B. Values under 100 of a unit show one decimal, and values from
// 100 show none. A value that would round to 1024 moves up a unit: 1023.6 B gives 1.0 KB, and
// 1023.7 KB gives 1.0 MB. 47100000 / 1048576 = 44.92 gives 44.9 MB, and EB stays the top unit, as
// 2000 EB shows.
TEST(FormatBytes, OneDecimalBelowAHundredAndNeverA1024) {
  const struct {
    double bytes;
    const char* text;
  } cases[] = {{0, "0 B"},
               {-1, "0 B"},
               {std::nan(""), "0 B"},
               {1023, "1023 B"},
               {1023.6, "1.0 KB"},
               {1024, "1.0 KB"},
               {99.9 * 1024, "99.9 KB"},
               {99.96 * 1024, "100 KB"},
               {1023.7 * 1024, "1.0 MB"},
               {47100000, "44.9 MB"},
               {1152921504606846976.0 * 2000, "2000 EB"}};
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
}

// Slashes, backslashes and control bytes, including the two-byte C1 character c2 85, each become
// one '_'. Leading dots become '_' too. ".." later in the name is kept, as in "___.._y.jpg".
TEST(SafeFileName, UntrustedNamesBecomeOnePlainComponent) {
  struct Case {
    std::string name;
    std::string id;
    std::string safe;
  };
  const Case cases[] = {
      {"IMG_0001.JPG", "7", "IMG_0001.JPG"},
      {"../x.jpg", "7", "___x.jpg"},
      {"a/b.jpg", "7", "a_b.jpg"},
      {"..\\..\\y.jpg", "7", "___.._y.jpg"},
      {"/etc/passwd", "7", "_etc_passwd"},
      {".hidden.jpg", "7", "_hidden.jpg"},
      {"a\tb\x01\x7f.jpg", "7", "a_b__.jpg"},
      {"c1\xc2\x85.jpg", "7", "c1_.jpg"},
      {"", "123", "picture_123"},
      {"..", "9/../x", "picture_9____x"},
      {"...", "", "picture"},
      {"\xe7\x85\xa7\xe7\x89\x87 1.jpg", "7", "\xe7\x85\xa7\xe7\x89\x87 1.jpg"},  // non-ASCII kept
  };
  for (const Case& c : cases) {
    const std::string safe = SafeFileName(Utf8ToLocal(c.name), Utf8ToLocal(c.id));
    EXPECT_EQ(safe, c.safe) << c.name;
    // Cleaning an already cleaned name must change nothing.
    EXPECT_EQ(SafeFileName(Utf8ToLocal(safe), Utf8ToLocal(c.id)), safe) << "not idempotent: " << c.name;
  }
}

TEST(SafeFileName, OverlongNameIsCutOnACharacterKeepingTheExtension) {
  std::string name;
  // 450 bytes of three-byte characters plus ".jpeg" exceeds kMaxFileNameBytes, so the name has to
  // be cut.
  for (int i = 0; i < 150; ++i) name += "\xe5\x9b\xbe";  // 450 bytes of 3-byte characters
  name += ".jpeg";
  const std::string safe = SafeFileName(Utf8ToLocal(name), "1");
  ASSERT_LE(safe.size(), kMaxFileNameBytes);
  // Cutting only on character boundaries may leave up to 2 bytes unused, and the remainder check
  // confirms that only whole three-byte characters precede the extension.
  EXPECT_GE(safe.size(), kMaxFileNameBytes - 3);
  EXPECT_TRUE(safe.ends_with(".jpeg"));
  EXPECT_EQ(LocalToUtf8(Utf8ToLocal(safe)), safe) << "cut inside a character";
  EXPECT_EQ((safe.size() - 5) % 3, 0u);
}

// The first id to use a name keeps it, a later id gets "_" plus its id before the extension, and
// the same id asking again gets back its earlier name.
TEST(FileNameRegistry, LaterDuplicatesGetTheirIdAndNamesAreStable) {
  const auto names = [] {
    FileNameRegistry registry;
    std::vector<std::string> out;
    out.push_back(registry.add("1", "IMG_0001.JPG"));
    out.push_back(registry.add("2", "IMG_0001.JPG"));
    out.push_back(registry.add("1", "IMG_0001.JPG"));    // same picture again (repeated day)
    // Id 3's real name equals id 2's suffixed name, so id 3 gets IMG_0001_2_3.JPG. Names without
    // an extension get the suffix at the end, as picture_4_5 and ___a_7 show.
    out.push_back(registry.add("3", "IMG_0001_2.JPG"));  // a real name equal to a suffixed one
    out.push_back(registry.add("2", "IMG_0001_2.JPG"));
    out.push_back(registry.add("4", ""));
    out.push_back(registry.add("5", "picture_4"));
    out.push_back(registry.add("6", "../a"));
    out.push_back(registry.add("7", "___a"));
    return out;
  };
  const std::vector<std::string> first = names();
  const std::vector<std::string> expected = {"IMG_0001.JPG",     "IMG_0001_2.JPG", "IMG_0001.JPG",
                                             "IMG_0001_2_3.JPG", "IMG_0001_2.JPG", "picture_4",
                                             "picture_4_5",      "___a",           "___a_7"};
  EXPECT_EQ(first, expected);
  // Each call builds a fresh registry, so equal output means the naming depends only on the order
  // of the calls.
  EXPECT_EQ(names(), first);
}

// Pieces between '&' that are empty are ignored, and the fourth non-empty piece is split on '='
// with empty parts dropped. Its second part is the name, so callback=a=b gives "a" and
// callback==after gives "after". With no such part the result is the fixed fallback text.
TEST(CallbackNameOf, FourthNonEmptyFieldValue) {
  struct Case {
    const char* link;
    const char* name;
  };
  const Case cases[] = {
      {"http://h/dl?a=1&b=2&c=3&callback=dl_img_cb_1647912345678_1&id=5", "dl_img_cb_1647912345678_1"},
      {"http://h/dl?a=1&&b=2&&&c=3&callback=x", "x"},  // consecutive "&" are no fields
      {"p&q&r&callback==after", "after"},              // empty piece between "=" dropped
      {"p&q&r&callback=a=b", "a"},
      {"", "无"},
      {"&&&", "无"},
      {"p&q&r", "无"},  // no fourth field
      {"p&q&r&callback", "无"},
      {"p&q&r&callback=", "无"},
  };
  for (const Case& c : cases) EXPECT_EQ(LocalToUtf8(CallbackNameOf(c.link)), c.name) << c.link;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PartFile, OnlyACommittedFileReplacesTheOldOne) {
  test::TempDir dir;
  const fs::path target = dir.path() / "a.jpg";
  std::ofstream(target) << "old";
  const std::uint8_t bytes[] = {'n', 'e', 'w', '!'};
  {
    PartFile file(dir.path(), "a.jpg", 100);
    ASSERT_TRUE(file.isOpen());
    // begin records the status and the content type from the header block, and it returns true for
    // 200.
    ASSERT_TRUE(file.begin(200, "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n"));
    ASSERT_TRUE(file.write(bytes, sizeof bytes));
    EXPECT_EQ(file.contentType(), "image/jpeg");
  }  // not committed
  EXPECT_EQ(ReadAll(target), "old");
  {
    PartFile file(dir.path(), "a.jpg", 6);
    // begin returns false for status 500, but the file still records the status and accepts bytes.
    EXPECT_FALSE(file.begin(500, "HTTP/1.1 500 Error\r\n"));
    EXPECT_EQ(file.status(), 500);
    EXPECT_TRUE(file.write(bytes, 4));
    // With a bound of 6, the first 4 bytes fit and 4 more would make 8. That write fails and marks
    // the file as too large.
    EXPECT_FALSE(file.write(bytes, 4)) << "beyond the bound";
    EXPECT_TRUE(file.tooLarge());
  }
  EXPECT_EQ(ReadAll(target), "old");
  {
    PartFile file(dir.path(), "a.jpg", 100);
    ASSERT_TRUE(file.write(bytes, sizeof bytes));
    ASSERT_TRUE(file.commit());
  }
  EXPECT_EQ(ReadAll(target), "new!");
  // The committed file has no write bit for others, and only the target remains in the folder.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::others_write, fs::perms::none);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "part file left";

  // A folder that does not exist leaves the file closed, and commit on it fails.
  PartFile missing(dir.path() / "no-such-folder", "a.jpg", 100);
  EXPECT_FALSE(missing.isOpen());
  EXPECT_FALSE(missing.commit());
}

TEST(PartFile, NeverReplacesTheProgramOrWhatIsNoPicture) {
  // The window saves into the program's folder: a picture named like the
  // program, a library link or a folder beside it leaves them as they are.
  test::TempDir dir;
  const fs::path program = dir.path() / "lumbrin";
  std::ofstream(program) << "program";
  // A regular file with execute bits, a symlink to it, and a folder are each refused when the part
  // file is opened, and each keeps its content.
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::create_symlink(program, dir.path() / "lumbrin-link");
  fs::create_directory(dir.path() / "plugins");
  const std::uint8_t bytes[] = {'j', 'p', 'g'};
  for (const char* name : {"lumbrin", "lumbrin-link", "plugins"}) {
    PartFile file(dir.path(), name, 100);
    EXPECT_FALSE(file.isOpen()) << name;
    EXPECT_FALSE(file.commit()) << name;
  }
  EXPECT_EQ(ReadAll(program), "program");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "lumbrin-link"));

  // Made executable while the body came in: the commit still leaves it.
  const fs::path late = dir.path() / "late.jpg";
  PartFile file(dir.path(), "late.jpg", 100);
  ASSERT_TRUE(file.isOpen());
  ASSERT_TRUE(file.write(bytes, sizeof bytes));
  std::ofstream(late) << "tool";
  // A file with an execute bit appears at the target after opening. Commit refuses it and keeps
  // its text "tool".
  fs::permissions(late, fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_FALSE(file.commit());
  EXPECT_EQ(ReadAll(late), "tool");
  // The four entries are lumbrin, lumbrin-link, plugins and late.jpg, so the refused commit leaves
  // no part file behind even while file is still in scope.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4)
      << "part file left";
}

}  // namespace
}  // namespace lumbrin
