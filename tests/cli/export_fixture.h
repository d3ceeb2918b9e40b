/*
 * Sets up each end-to-end export test. startFake launches the fake service and writes its valid
 * cookie to an owner-only cookie file. args builds a command line that points the exporter at that
 * cookie, the out folder and the service, with short retry delays, and run executes it in process
 * while checking that the cookie appears nowhere in its output or the folder. recordedPaths reads
 * the export state back, and expectComplete compares it and the folder's files with the fake's
 * pictures. startFake must come before args, run, requestsOf or the checks, since they all
 * dereference fake_. SmallDisk gives a test a size-limited tmpfs so it can provoke full or
 * read-only disks.
 */
#pragma once
// The fixture of the exporter's end-to-end tests: the fake service on
// loopback, a cookie file, an export folder, and checks of what it holds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/cli_harness.h"
#include "export/export_state.h"
#include "fake_gallery.h"
#include "gallery/part_file.h"
#include "support/temp_dir.h"

namespace lumbrin::test {

namespace fs = std::filesystem;
using fake::FakeGallery;
using fake::FakeGalleryOptions;
using fake::Fault;
using fake::RequestKind;

// Counts overlapping matches too: each search starts one character after the previous hit, so "aa"
// is found twice in "aaa".
inline std::size_t CountOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// True for the exporter's own bookkeeping: any relative path that begins with the state prefix,
// and the failures list. The prefix test runs on the whole relative path, so only files at the
// folder's top level match.
inline bool IsOwnFile(const std::string& relative) {
  return relative.rfind(".lumbrin-export.", 0) == 0 || relative == "lumbrin-export-failures.txt";
}

// A small tmpfs mounted on a folder for one test, unmounted when it goes.
// Needs the right to mount (root in most containers); ok() tells.
class SmallDisk {
public:
  // Creates the folder first, since mount needs an existing target. A failed mount is not a test
  // failure; it keeps the strerror text for why() so callers can skip.
  SmallDisk(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at);
    const std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    // MNT_DETACH unmounts lazily, so the tmpfs goes away even if a file on it is still open.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  [[nodiscard]] bool ok() const { return mounted_; }
  [[nodiscard]] const std::string& why() const { return why_; }
  // Remounts the same tmpfs read-only in place. It returns false when the remount is refused and
  // leaves errno for the caller to print.
  [[nodiscard]] bool makeReadOnly() {
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  // Writes a file until the disk has no room left.
  void fill() const {
    // An open failure returns silently. Otherwise it writes 4096-byte blocks until write stops
    // making progress, which on a full tmpfs is when it fails.
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }

private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

class ExportTest : public ::testing::Test {
protected:
  void startFake(FakeGalleryOptions options) {
    fake_ = std::make_unique<FakeGallery>(std::move(options));
    // On failure ASSERT_TRUE returns from this helper, not from the test.
    ASSERT_TRUE(fake_->start());
    WriteFileText(cookieFile(), fake_->validCookie() + "\n");
    // Mode 0600, so the exporter's warning about readable cookie files stays silent unless a test
    // widens the mode.
    fs::permissions(cookieFile(),
                    fs::perms::owner_read | fs::perms::owner_write);  // as users are told to keep it
    fs::create_directories(work());
  }
  fs::path out() const { return tmp_.path() / "out"; }
  fs::path work() const { return tmp_.path() / "run"; }
  fs::path cookieFile() const { return tmp_.path() / "cookie.txt"; }

  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    // The cookie file's path is at index 1, which some tests overwrite with a pasted value or "-".
    // Retry delays of 1 to 5 ms keep retrying tests fast.
    std::vector<std::string> all{"--cookie-file",   cookieFile().string(),
                                 "--out",           out().string(),
                                 "--service",       fake_->baseUrl(),
                                 "--retry-base-ms", "1",
                                 "--retry-cap-ms",  "5",
                                 "--timeout",       "5"};
    // Extra options go last, after the defaults they may repeat.
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  CliRun run(std::vector<std::string> extra = {}, const std::string& input = {}) {
    // Every run is checked for the cookie in stdout, stderr and the export folder, so each test
    // gets that check without asking for it.
    CliRun result = RunInProcess(args(std::move(extra)), input);
    EXPECT_FALSE(AppearsAnywhere(fake_->validCookie(), out(), {result.out, result.err}))
        << "the cookie leaked into the output or the export folder";
    return result;
  }

  std::size_t requestsOf(RequestKind kind) const {
    std::size_t n = 0;
    for (const auto& r : fake_->requests()) n += r.kind == kind ? 1 : 0;
    return n;
  }

  // Maps each picture id to its recorded relative path. A state that cannot be opened is a
  // non-fatal failure and yields an empty map.
  std::map<std::string, std::string> recordedPaths() const {
    std::map<std::string, std::string> paths;
    std::string error;
    auto state = exporter::ExportState::Open(out(), &error);
    EXPECT_TRUE(state) << error;
    if (state) {
      for (const auto& saved : state->all()) paths[saved.id] = saved.path;
    }
    return paths;
  }

  // Every picture of the fake is recorded and saved byte for byte under a
  // path of its own; nothing else lies in the folder.
  void expectComplete() {
    const auto paths = recordedPaths();
    std::set<std::string> distinct;
    std::set<std::string> ids;
    for (const auto& picture : fake_->pictures()) {
      // The fake may list an id twice; each id is checked once.
      if (!ids.insert(picture.id).second) continue;
      const auto it = paths.find(picture.id);
      ASSERT_NE(it, paths.end()) << "picture " << picture.id << " not recorded";
      EXPECT_TRUE(distinct.insert(it->second).second) << "two pictures saved as " << it->second;
      const std::string content = ReadFileText(out() / it->second);
      const ByteBuffer expected = fake_->contentOf(picture.id);
      // The sizes are compared first, so std::equal never reads past the end of expected.
      ASSERT_EQ(content.size(), expected.size()) << it->second;
      EXPECT_TRUE(std::equal(content.begin(), content.end(), expected.begin(),
                             [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
          << it->second << " differs from the picture's bytes";
    }
    // One record per distinct picture: a record for an id the fake lacks would make paths larger
    // than ids.
    EXPECT_EQ(paths.size(), ids.size());
    // Every file in the folder must be either a finished picture recorded above or one of the
    // exporter's own files.
    for (const auto& [relative, size] : FilesUnder(out())) {
      EXPECT_FALSE(IsPartFileName(fs::path(relative).filename().string())) << "left behind: " << relative;
      EXPECT_TRUE(IsOwnFile(relative) || distinct.count(relative) == 1) << "stray file " << relative;
    }
  }

  TempDir tmp_;
  std::unique_ptr<FakeGallery> fake_;
};

}  // namespace lumbrin::test
