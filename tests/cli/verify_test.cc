// lumbrin-export --verify and the layout of an export folder, end to end
// against the fake service: what a check finds, what the next run fetches,
// and files moved between layouts without a download.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/cli_harness.h"
#include "cli/export_fixture.h"
#include "cli/run.h"
#include "export/export_folder.h"
#include "export/export_state.h"
#include "export/exporter.h"
#include "export/name_plan.h"
#include "export/relayout.h"
#include "export/summary.h"
#include "fake_gallery.h"
#include "support/temp_dir.h"

namespace lumbrin::test {
namespace {

class VerifyTest : public ExportTest {
protected:
  CliRun verify(const fs::path& folder, std::vector<std::string> extra = {}) {
    std::vector<std::string> all{"--verify", "--out", folder.string()};
    all.insert(all.end(), extra.begin(), extra.end());
    return RunInProcess(all);
  }
  // The ids whose file the fake served since its log was cleared.
  std::multiset<std::string> fetchedIds() const {
    std::multiset<std::string> ids;
    for (const auto& r : fake_->requests()) {
      if (r.kind != RequestKind::Storage) continue;
      const auto at = r.query.find("id=");
      if (at == std::string::npos) continue;
      ids.insert(r.query.substr(at + 3, r.query.find('&', at) - at - 3));
    }
    return ids;
  }
  static std::map<std::string, std::string> PathsIn(const fs::path& folder) {
    std::map<std::string, std::string> paths;
    std::string error;
    auto state = exporter::ExportState::Open(folder, &error);
    EXPECT_TRUE(state) << error;
    if (state) {
      for (const auto& saved : state->all()) paths[saved.id] = saved.path;
    }
    return paths;
  }
  // Folders left in the export folder.
  std::set<std::string> foldersIn(const fs::path& folder) const {
    std::set<std::string> folders;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_directory()) folders.insert(fs::relative(entry.path(), folder).string());
    }
    return folders;
  }
};

TEST_F(VerifyTest, FindsAChangedByteAndARemovedFileAndTheNextRunFetchesExactlyThose) {
  FakeGalleryOptions options;
  options.picturesOfDay = {3, 4};
  startFake(options);
  ASSERT_EQ(run().exitCode, 0);

  const CliRun intact = verify(out());
  EXPECT_EQ(intact.exitCode, 0) << intact.err;
  EXPECT_NE(intact.out.find("checked 7 files"), std::string::npos) << intact.out;
  EXPECT_NE(intact.out.find(": all hold"), std::string::npos) << intact.out;

  const auto before = recordedPaths();
  const std::string changedId = fake_->pictures()[1].id;
  const std::string removedId = fake_->pictures()[5].id;
  const fs::path changed = out() / before.at(changedId);
  {
    // One byte flipped, the size and the time kept: only the digest tells.
    struct stat info {};
    ASSERT_EQ(::stat(changed.c_str(), &info), 0);
    std::fstream file(changed, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(info.st_size / 2));
    const char flipped =
        static_cast<char>(ReadFileText(changed)[static_cast<std::size_t>(info.st_size / 2)] ^ 0x01);
    file.write(&flipped, 1);
  }
  fs::remove(out() / before.at(removedId));

  const CliRun found = verify(out());
  EXPECT_EQ(found.exitCode, 1) << found.err;
  EXPECT_NE(found.out.find("changed: " + before.at(changedId) + " (id " + changedId +
                           "): content differs from the recorded SHA-256"),
            std::string::npos)
      << found.out;
  EXPECT_NE(found.out.find("missing: " + before.at(removedId) + " (id " + removedId + ")"), std::string::npos)
      << found.out;
  EXPECT_NE(found.out.find("1 missing, 1 changed; the next run"), std::string::npos) << found.out;
  EXPECT_EQ(CountOf(found.out, "changed: ") + CountOf(found.out, "missing: "), 2U) << found.out;

  fake_->clearRequests();
  const CliRun next = run({"--json"});
  ASSERT_EQ(next.exitCode, 0) << next.err;
  EXPECT_EQ(fetchedIds(), (std::multiset<std::string>{changedId, removedId}));
  EXPECT_EQ(requestsOf(RequestKind::File), 2U);
  EXPECT_EQ(recordedPaths(), before) << "refetched pictures keep their names";
  expectComplete();
  EXPECT_EQ(verify(out()).exitCode, 0);

  // The marks went with the new copies: a run after that fetches nothing.
  fake_->clearRequests();
  ASSERT_EQ(run().exitCode, 0);
  EXPECT_EQ(requestsOf(RequestKind::File), 0U);
}

TEST_F(VerifyTest, LinksSizesOlderRecordsAndUnusableFolders) {
  FakeGalleryOptions options;
  options.picturesOfDay = {4};
  startFake(options);
  ASSERT_EQ(run().exitCode, 0);
  auto paths = recordedPaths();
  const auto& pictures = fake_->pictures();
  const fs::path outside = tmp_.path() / "outside.jpg";
  const ByteBuffer bytes = fake_->contentOf(pictures[0].id);
  WriteFileText(outside, std::string(bytes.begin(), bytes.end()));  // the very bytes: still not ours
  fs::remove(out() / paths.at(pictures[0].id));
  fs::create_symlink(outside, out() / paths.at(pictures[0].id));
  {
    std::ofstream grown(out() / paths.at(pictures[1].id), std::ios::app | std::ios::binary);
    grown << "x";
  }
  {
    // A record from before digests were kept is checked by its size.
    std::string error;
    auto state = exporter::ExportState::Open(out(), &error);
    ASSERT_TRUE(state) << error;
    for (auto saved : state->all()) {
      if (saved.id != pictures[2].id) continue;
      saved.sha256.clear();
      ASSERT_TRUE(state->record(saved));
    }
  }
  const CliRun found = verify(out(), {"--quiet"});
  EXPECT_EQ(found.exitCode, 1) << found.err;
  EXPECT_NE(found.out.find(paths.at(pictures[0].id) + " (id " + pictures[0].id + "): a link, not a file"),
            std::string::npos)
      << found.out;
  EXPECT_NE(found.out.find(paths.at(pictures[1].id) + " (id " + pictures[1].id + "): size " +
                           std::to_string(fake_->contentOf(pictures[1].id).size() + 1) + ", recorded " +
                           std::to_string(fake_->contentOf(pictures[1].id).size())),
            std::string::npos)
      << found.out;
  EXPECT_NE(found.out.find("0 missing, 2 changed"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("1 saved before digests were recorded: checked by size only"), std::string::npos)
      << found.out;
  const CliRun json = verify(out(), {"--json"});
  EXPECT_NE(json.out.find("\"checked\":4,\"files\":4"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"missing\":0,\"changed\":2"), std::string::npos) << json.out;

  // No folder, no state, a folder another export holds: 4, nothing made.
  EXPECT_EQ(verify(tmp_.path() / "nowhere").exitCode, cli::kExitFolder);
  EXPECT_FALSE(fs::exists(tmp_.path() / "nowhere"));
  EXPECT_EQ(verify(work()).exitCode, cli::kExitFolder);
  EXPECT_FALSE(fs::exists(work() / exporter::kStateFileName));
  {
    exporter::FolderLock busy;
    ASSERT_EQ(busy.acquire(out()), exporter::FolderLock::Result::Locked);
    const CliRun locked = verify(out());
    EXPECT_EQ(locked.exitCode, cli::kExitFolder);
    EXPECT_NE(locked.err.find("an export is writing into it"), std::string::npos) << locked.err;
  }
  // Usage: no cookie needed, but --out is, and --verify changes nothing else.
  EXPECT_EQ(RunInProcess({"--verify"}).exitCode, cli::kExitUsage);
  EXPECT_EQ(RunInProcess({"--verify", "--out", out().string(), "--list-only"}).exitCode, cli::kExitUsage);
  EXPECT_EQ(ReadFileText(outside), std::string(bytes.begin(), bytes.end()));
}

TEST_F(VerifyTest, AnotherLayoutIsKeptWithANoteOrMovedBothWaysWithoutADownload) {
  FakeGalleryOptions options;
  options.picturesOfDay = {3, 2, 4};
  options.seed = 11;
  startFake(options);
  // A first run that saved nothing binds the folder to no layout.
  ASSERT_EQ(run({"--layout", "day", "--until", "1990-01-01"}).exitCode, 0);
  const CliRun first = run();
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.err.find("--layout"), std::string::npos) << first.err;
  const auto flat = recordedPaths();
  for (const auto& [id, path] : flat) EXPECT_EQ(path.find('/'), std::string::npos) << path;
  {
    // A state from before the layout was recorded: its paths tell.
    std::string error;
    auto state = exporter::ExportState::Open(out(), &error);
    ASSERT_TRUE(state) << error;
    ASSERT_TRUE(state->setMeta("layout", ""));
  }

  fake_->clearRequests();
  const CliRun kept = run({"--layout", "day"});
  ASSERT_EQ(kept.exitCode, 0) << kept.err;
  EXPECT_NE(kept.err.find("this export uses --layout flat (recorded in " + out().string() +
                          "); keeping it. Use --relayout to move the files into --layout day."),
            std::string::npos)
      << kept.err;
  EXPECT_EQ(recordedPaths(), flat);
  EXPECT_EQ(requestsOf(RequestKind::File), 0U);

  // What a fresh export in the day layout names each picture.
  const fs::path fresh = tmp_.path() / "fresh";
  std::vector<std::string> freshArgs = args({"--layout", "day"});
  for (std::size_t i = 0; i + 1 < freshArgs.size(); ++i) {
    if (freshArgs[i] == "--out") freshArgs[i + 1] = fresh.string();
  }
  ASSERT_EQ(RunInProcess(freshArgs).exitCode, 0);
  const auto day = PathsIn(fresh);

  // A run killed between a rename and its record left one file moved.
  const std::string early = fake_->pictures()[2].id;
  fs::create_directories((out() / day.at(early)).parent_path());
  fs::rename(out() / flat.at(early), out() / day.at(early));

  fake_->clearRequests();
  const CliRun moved = run({"--layout", "day", "--relayout"});
  ASSERT_EQ(moved.exitCode, 0) << moved.err;
  EXPECT_NE(moved.err.find("moved 8 files of " + out().string() + " into --layout day"), std::string::npos)
      << moved.err;
  EXPECT_EQ(requestsOf(RequestKind::File), 0U);
  EXPECT_EQ(recordedPaths(), day);
  expectComplete();
  EXPECT_EQ(verify(out()).exitCode, 0);
  // The layout is recorded now: a plain run in it says nothing of layouts.
  const CliRun again = run({"--layout", "day"});
  EXPECT_EQ(again.err.find("--layout"), std::string::npos) << again.err;

  // Back to flat; a file of someone else's under one picture's flat name
  // stays, and so does that picture, where it was.
  const std::string blocked = fake_->pictures()[0].id;
  WriteFileText(out() / flat.at(blocked), "mine");
  fake_->clearRequests();
  const CliRun back = run({"--relayout"});
  EXPECT_EQ(requestsOf(RequestKind::File), 0U);
  EXPECT_NE(back.err.find(day.at(blocked) + " cannot move to " + flat.at(blocked)), std::string::npos)
      << back.err;
  EXPECT_NE(back.err.find("moved 8 files"), std::string::npos) << back.err;
  EXPECT_EQ(ReadFileText(out() / flat.at(blocked)), "mine");
  const auto now = recordedPaths();
  EXPECT_EQ(now.at(blocked), day.at(blocked));
  for (const auto& [id, path] : flat) {
    if (id != blocked) {
      EXPECT_EQ(now.at(id), path);
    }
  }
  // Only the folders of the picture that stayed are left.
  std::set<std::string> left;
  for (std::string folder = exporter::DayFolder(fake_->pictures()[0].day); !folder.empty();
       folder = fs::path(folder).parent_path().string()) {
    left.insert(folder);
  }
  EXPECT_EQ(foldersIn(out()), left);

  // Once the way is clear, the next --relayout moves it too.
  fs::remove(out() / flat.at(blocked));
  ASSERT_EQ(run({"--relayout"}).exitCode, 0);
  EXPECT_EQ(recordedPaths(), flat);
  EXPECT_TRUE(foldersIn(out()).empty());
  expectComplete();
}

// A link in a recorded file's place is not moved nor followed: the record
// moves alone and the picture is fetched into the new layout.
TEST_F(VerifyTest, RelayoutLeavesALinkWhereItIsAndFetchesThatPictureAnew) {
  FakeGalleryOptions options;
  options.picturesOfDay = {2, 1};
  startFake(options);
  ASSERT_EQ(run().exitCode, 0);
  const std::string linked = fake_->pictures()[1].id;
  const std::string oldPath = recordedPaths().at(linked);
  const fs::path outside = tmp_.path() / "outside.jpg";
  WriteFileText(outside, "not a picture of this export");
  fs::remove(out() / oldPath);
  fs::create_symlink(outside, out() / oldPath);

  fake_->clearRequests();
  const CliRun moved = run({"--layout", "day", "--relayout"});
  ASSERT_EQ(moved.exitCode, 0) << moved.err;
  EXPECT_EQ(fetchedIds(), std::multiset<std::string>{linked});
  const auto paths = recordedPaths();
  EXPECT_EQ(paths.at(linked).rfind(exporter::DayFolder(fake_->pictures()[1].day) + "/", 0), 0U)
      << paths.at(linked);
  const ByteBuffer bytes = fake_->contentOf(linked);
  EXPECT_EQ(ReadFileText(out() / paths.at(linked)), std::string(bytes.begin(), bytes.end()));
  EXPECT_TRUE(fs::is_symlink(out() / oldPath));
  EXPECT_EQ(ReadFileText(outside), "not a picture of this export");
}

// A state written before the bad mark and the layout were kept opens with
// its records whole, takes both, and tells its layout by its paths.
TEST(ExportStateUpgrade, AnOlderStateKeepsItsRecordsAndLearnsMarksAndItsLayout) {
  TempDir dir;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / exporter::kStateFileName).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(
                  db,
                  "CREATE TABLE pictures(id TEXT PRIMARY KEY NOT NULL, path TEXT NOT NULL,"
                  " size INTEGER NOT NULL, day TEXT NOT NULL, name TEXT NOT NULL,"
                  " sha256 TEXT NOT NULL DEFAULT '', sha1 TEXT NOT NULL DEFAULT '');"
                  "INSERT INTO pictures VALUES('p1', '2021/03/01/a.jpg', 3, '20210301', 'a.jpg', 'ab', 'cd');"
                  "PRAGMA user_version=2;",
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  {
    std::string error;
    auto state = exporter::ExportState::Open(dir.path(), &error);
    ASSERT_TRUE(state) << error;
    const auto records = state->all();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].path, "2021/03/01/a.jpg");
    EXPECT_EQ(records[0].sha256, "ab");
    EXPECT_FALSE(records[0].bad);
    EXPECT_EQ(exporter::RecordedLayout(*state), exporter::Layout::Day);
    EXPECT_TRUE(state->markBad("p1"));
    EXPECT_TRUE(state->setMeta(exporter::kLayoutKey, "flat"));
  }
  std::string error;
  auto state = exporter::ExportState::Open(dir.path(), &error);
  ASSERT_TRUE(state) << error;
  EXPECT_TRUE(state->all().at(0).bad);
  EXPECT_EQ(exporter::RecordedLayout(*state), exporter::Layout::Flat)
      << "the recorded layout wins over the paths";
}

int UserVersionOf(const fs::path& file) {
  sqlite3* db = nullptr;
  int version = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      version = sqlite3_column_int(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return version;
}

// Every earlier schema, and states whose upgrade an older build left half
// done (a column added, the version not yet set), read as they are when
// opened read-only and are brought up whole, in one step, when opened to
// write.
TEST(ExportStateUpgrade, EveryEarlierAndEveryCutOffStateUpgradesWhole) {
  const std::string base =
      "CREATE TABLE pictures(id TEXT PRIMARY KEY NOT NULL, path TEXT NOT NULL,"
      " size INTEGER NOT NULL, day TEXT NOT NULL, name TEXT NOT NULL";
  const std::string row =
      "INSERT INTO pictures(id, path, size, day, name) VALUES('p1', 'a.jpg', 3, '20210301', 'a.jpg');";
  struct Case {
    const char* name;
    std::string sql;
    int version;
  };
  const Case cases[] = {
      {"version 1", base + ");" + row + "PRAGMA user_version=1;", 1},
      {"version 2",
       base + ", sha256 TEXT NOT NULL DEFAULT '', sha1 TEXT NOT NULL DEFAULT '');" + row +
           "PRAGMA user_version=2;",
       2},
      {"version 1 cut off after one column",
       base + ", sha256 TEXT NOT NULL DEFAULT '');" + row + "PRAGMA user_version=1;", 1},
      {"version 2 cut off after the bad mark",
       base +
           ", sha256 TEXT NOT NULL DEFAULT '', sha1 TEXT NOT NULL"
           " DEFAULT '', bad INTEGER NOT NULL DEFAULT 0);" +
           row + "PRAGMA user_version=2;",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / exporter::kStateFileName;
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, c.sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    {
      std::string error;
      auto readOnly =
          exporter::ExportState::Open(dir.path(), &error, exporter::ExportState::Access::ReadOnly);
      ASSERT_TRUE(readOnly) << error;
      ASSERT_EQ(readOnly->all().size(), 1U);
      EXPECT_EQ(readOnly->all()[0].path, "a.jpg");
      EXPECT_FALSE(readOnly->markBad("p1"));
      EXPECT_FALSE(readOnly->record({"p2", "b.jpg", 1, "20210301", "b.jpg", "", "", false}));
    }
    EXPECT_EQ(UserVersionOf(file), c.version) << "a read-only open wrote";
    for (int open = 0; open < 2; ++open) {  // the second open finds nothing left to do
      std::string error;
      auto state = exporter::ExportState::Open(dir.path(), &error);
      ASSERT_TRUE(state) << error;
      ASSERT_EQ(state->all().size(), 1U);
      EXPECT_TRUE(state->markBad("p1"));
      EXPECT_TRUE(state->setMeta(exporter::kLayoutKey, "flat"));
      EXPECT_TRUE(state->all()[0].bad);
    }
    EXPECT_EQ(UserVersionOf(file), 3);
  }
}

// The state and the failures file name the account's pictures: only their
// owner reads them, also a state an older build left readable to all.
TEST(ExportStateUpgrade, TheFilesThatNamePicturesAreTheOwnersAlone) {
  TempDir dir;
  const auto modeOf = [](const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_mode & 0777 : 0777U;
  };
  const fs::path file = dir.path() / exporter::kStateFileName;
  { ASSERT_TRUE(exporter::ExportState::Open(dir.path(), nullptr)); }
  EXPECT_EQ(modeOf(file), 0600U);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  { ASSERT_TRUE(exporter::ExportState::Open(dir.path(), nullptr)); }
  EXPECT_EQ(modeOf(file), 0600U) << "an older build's readable state is kept readable";

  exporter::Summary summary;
  summary.failed.push_back({"1", "a.jpg", "code 404"});
  ASSERT_TRUE(exporter::UpdateFailuresFile(dir.path(), summary));
  EXPECT_EQ(modeOf(dir.path() / exporter::kFailuresFileName), 0600U);
}

}  // namespace
}  // namespace lumbrin::test
