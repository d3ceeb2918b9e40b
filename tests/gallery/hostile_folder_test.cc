// Files in a save folder that is not what it seems: links planted at any
// level, and part files left by a run that died.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gallery/part_file.h"
#include "gallery/safe_folder.h"
#include "support/temp_dir.h"

namespace lumbrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void Write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sets the modification time `age` into the past, without following a link.
void Age(const fs::path& path, std::chrono::seconds age) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - static_cast<time_t>(age.count());
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(PartFile, NeverWritesThroughALinkAtAnyLevel) {
  test::TempDir dir;
  const fs::path root = dir.path() / "save";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(root / "2022/01");
  fs::create_directories(elsewhere / "03/01");
  Write(elsewhere / "victim.jpg", "victim");
  fs::create_symlink(elsewhere, root / "2021");                  // a year
  fs::create_symlink(elsewhere / "03", root / "2022/02");        // a month
  fs::create_symlink(elsewhere / "victim.jpg", root / "a.jpg");  // the picture's own name
  Write(root / "2023", "a file where a folder belongs");
  const std::uint8_t bytes[] = {'j', 'p', 'g'};

  struct Case {
    const char* name;
    const char* refusalMentions;
  };
  for (const Case& c :
       {Case{"2021/03/01/x.jpg", "2021 is a symbolic link"},
        Case{"2022/02/01/x.jpg", "2022/02 is a symbolic link"}, Case{"a.jpg", "symbolic link"},
        Case{"2023/01/01/x.jpg", "2023 is not a folder"}, Case{"2022/../../x.jpg", "plain"}}) {
    PartFile file(root, c.name, 100);
    EXPECT_FALSE(file.isOpen()) << c.name;
    EXPECT_NE(file.refusal().find(c.refusalMentions), std::string::npos) << c.name << ": " << file.refusal();
    EXPECT_FALSE(file.write(bytes, sizeof bytes));
    EXPECT_FALSE(file.commit()) << c.name;
  }
  EXPECT_EQ(ReadAll(elsewhere / "victim.jpg"), "victim");
  std::vector<std::string> outside;
  for (const auto& entry : fs::recursive_directory_iterator(elsewhere))
    outside.push_back(entry.path().string());
  EXPECT_EQ(outside.size(), 3U) << "only 03, 03/01 and victim.jpg";

  // Folders on the way are made when missing, the file lands inside.
  PartFile file(root, "2022/01/05/x.jpg", 100);
  ASSERT_TRUE(file.isOpen()) << file.refusal();
  ASSERT_TRUE(file.write(bytes, sizeof bytes));
  ASSERT_TRUE(file.commit());
  EXPECT_EQ(ReadAll(root / "2022/01/05/x.jpg"), "jpg");
}

// What appears at the picture's name while its body comes in, or between
// the stages of a batch's commit: a plain file (an earlier copy) is
// replaced, anything else stays and the picture fails. The same whether
// the file was made at once (a named part file) or only at commit (one
// without a name until it is published, where the file system allows).
TEST(PartFile, WhatAppearsAtTheNameBeforePublishingIsReplacedOnlyWhenAPlainFile) {
  test::TempDir dir;
  Write(dir.path() / "victim.jpg", "victim");
  const std::uint8_t bytes[] = {'j', 'p', 'g'};
  struct Case {
    const char* planted;
    bool published;
  };
  for (const PartFile::Create create : {PartFile::Create::Now, PartFile::Create::WhenNeeded}) {
    const bool atCommit = create == PartFile::Create::WhenNeeded;
    const fs::path root = dir.path() / (atCommit ? "at-commit" : "at-once");
    fs::create_directories(root);
    for (const Case& c :
         {Case{"nothing", true}, Case{"file", true}, Case{"link", false}, Case{"folder", false}}) {
      const std::string what = std::string(c.planted) + (atCommit ? " (made at commit)" : "");
      const fs::path target = root / (std::string(c.planted) + ".jpg");
      PartFile file(root, target.filename().string(), 100, create);
      ASSERT_TRUE(file.isOpen()) << what << ": " << file.refusal();
      ASSERT_TRUE(file.write(bytes, sizeof bytes));
      ASSERT_TRUE(file.prepare(-1, true)) << what;
      if (std::string(c.planted) == "file") Write(target, "older copy");
      if (std::string(c.planted) == "link") fs::create_symlink(dir.path() / "victim.jpg", target);
      if (std::string(c.planted) == "folder") fs::create_directory(target);
      ASSERT_TRUE(file.sync()) << what;
      EXPECT_EQ(file.publish(), c.published) << what;
      if (c.published) {
        EXPECT_EQ(ReadAll(target), "jpg") << what;
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::others_write, fs::perms::none) << what;
      }
    }
    EXPECT_TRUE(fs::is_symlink(root / "link.jpg"));
    EXPECT_TRUE(fs::is_directory(root / "folder.jpg"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left.size(), 4U) << "no part file stays behind";
  }
  EXPECT_EQ(ReadAll(dir.path() / "victim.jpg"), "victim");

  // Made at commit, a file shows under no name but the target's.
  const int probe = ::open(dir.path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (probe < 0) GTEST_SKIP() << "no O_TMPFILE on this file system";
  ::close(probe);
  const fs::path root = dir.path() / "unseen";
  fs::create_directories(root);
  PartFile file(root, "a.jpg", 100, PartFile::Create::WhenNeeded);
  ASSERT_TRUE(file.write(bytes, sizeof bytes));
  ASSERT_TRUE(file.prepare(-1, true));
  ASSERT_TRUE(file.sync());
  EXPECT_TRUE(fs::is_empty(root)) << "a temporary name showed";
  ASSERT_TRUE(file.publish());
  EXPECT_EQ(ReadAll(root / "a.jpg"), "jpg");
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

TEST(RemoveStaleParts, OnlyOldPartFilesGoNeverLiveOnesLinksOrOtherFiles) {
  test::TempDir dir;
  const fs::path root = dir.path() / "save";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(root / "2021/03/01");
  fs::create_directories(elsewhere);
  const char* stale[] = {".IMG.jpg.0123456789abcdef.part", ".\u4e2d.jpg.00000000ffffffff.part",
                         "2021/03/01/.x.fedcba9876543210.part"};
  const char* young = ".y.jpg.1111111111111111.part";
  const char* kept[] = {"IMG.jpg", ".IMG.jpg.part", ".x.0123456789ABCDEF.part", "keep.0123456789abcdef.part",
                        ".x.0123456789abcdef.part.jpg"};
  for (const char* name : stale) Write(root / name, "partial");
  for (const char* name : kept) Write(root / name, "mine");
  Write(root / young, "in flight elsewhere");
  Write(elsewhere / "target", "outside");
  Write(elsewhere / ".z.2222222222222222.part", "outside part");
  fs::create_symlink(elsewhere / "target", root / ".link.3333333333333333.part");
  fs::create_symlink(elsewhere, root / "2022");  // a day folder that is a link is not entered
  for (const char* name : stale) Age(root / name, 1h);
  for (const char* name : kept) Age(root / name, 1h);
  Age(root / ".link.3333333333333333.part", 1h);
  Age(elsewhere / ".z.2222222222222222.part", 1h);
  // A second old: young against ten minutes, and surely not in the future
  // of time() when the age no longer matters (a file's time may be taken
  // from a finer clock than time() reads, a second boundary apart).
  Age(root / young, 1s);

  // A download of this process in flight, its part file as old as the rest.
  const std::uint8_t bytes[] = {'j'};
  PartFile live(root, "live.jpg", 100);
  ASSERT_TRUE(live.isOpen());
  ASSERT_TRUE(live.write(bytes, 1));
  fs::path livePart;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().filename().string().starts_with(".live.jpg.")) livePart = entry.path();
  }
  ASSERT_FALSE(livePart.empty());
  Age(livePart, 1h);

  EXPECT_EQ(RemoveStaleParts(root, false, 10min), 2U) << "the two old ones at the top";
  EXPECT_TRUE(fs::exists(root / stale[2])) << "day folders only when asked";
  EXPECT_TRUE(fs::exists(root / young));
  EXPECT_EQ(RemoveStaleParts(root, true, 0s), 2U)
      << "the day folder's, and the young one once age does not matter";
  for (const char* name : stale) EXPECT_FALSE(fs::exists(root / name)) << name;
  for (const char* name : kept) EXPECT_EQ(ReadAll(root / name), "mine") << name;
  EXPECT_TRUE(fs::is_symlink(root / ".link.3333333333333333.part"));
  EXPECT_EQ(ReadAll(elsewhere / "target"), "outside");
  EXPECT_TRUE(fs::exists(elsewhere / ".z.2222222222222222.part")) << "a linked day folder is not entered";
  EXPECT_TRUE(fs::exists(livePart)) << "a part file in flight stays";
  ASSERT_TRUE(live.commit());
  EXPECT_EQ(ReadAll(root / "live.jpg"), "j");
}

}  // namespace
}  // namespace lumbrin
