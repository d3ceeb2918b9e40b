// The window's save folder: part files a crashed or killed window left there
// are removed at start and before each run; nothing else is, and no run's
// part file in flight.

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/window_fixture.h"
#include "gallery/part_file.h"

namespace lumbrin::test {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Sets the modification time an hour back, without following a link.
void MakeOld(const fs::path& path) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - 3600;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(WindowTest, LeftPartFilesGoAtStartAndBeforeEachRunAndNothingElseDoes) {
  const fs::path save = folder.path();
  const TempDir elsewhere;
  Write(elsewhere.path() / "target", "outside");
  const fs::path left = save / ".a.jpg.0123456789abcdef.part";
  const fs::path young = save / ".b.jpg.1111111111111111.part";  // maybe another window's, in flight
  const fs::path link = save / ".e.jpg.2222222222222222.part";
  const char* others[] = {".c.jpg.part", "d.jpg", ".d.jpg.0123456789ABCDEF.part", "lumbrin"};
  Write(left, "partial");
  Write(young, "partial");
  for (const char* name : others) Write(save / name, "mine");
  fs::create_symlink(elsewhere.path() / "target", link);
  MakeOld(left);
  MakeOld(link);
  for (const char* name : others) MakeOld(save / name);

  const fs::path leftLater = save / ".f.jpg.3333333333333333.part";
  fs::path inFlight;
  std::atomic<bool> ran{false}, leftLaterGone{false}, inFlightKept{false};
  workers.dispatcher = [&](Host&) {
    leftLaterGone = !fs::exists(leftLater);
    inFlightKept = fs::exists(inFlight);
    ran = true;
  };
  open();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadAll(elsewhere.path() / "target"), "outside");
  for (const char* name : others) EXPECT_TRUE(fs::exists(save / name)) << name;

  // Before a run: a new leftover goes; the part file of a download this
  // process has in flight (a run already under way) stays, however old.
  Write(leftLater, "partial");
  MakeOld(leftLater);
  PartFile live(save, "live.jpg", 100);
  ASSERT_TRUE(live.isOpen());
  for (const auto& entry : fs::directory_iterator(save)) {
    if (entry.path().filename().string().starts_with(".live.jpg.")) inFlight = entry.path();
  }
  ASSERT_FALSE(inFlight.empty());
  MakeOld(inFlight);
  click("按钮2");
  ASSERT_TRUE(WaitFor([&] { return ran.load(); }));
  EXPECT_TRUE(leftLaterGone);
  EXPECT_TRUE(inFlightKept);
  EXPECT_TRUE(fs::is_symlink(link));
}

}  // namespace
}  // namespace lumbrin::test
