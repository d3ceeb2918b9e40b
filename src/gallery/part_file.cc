#include "gallery/part_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/random.h"
#include "http/header_text.h"

namespace lumbrin {
namespace {

// A fresh temporary name for `leaf`, as IsPartFileName knows it. The random
// tag keeps concurrent writers' names apart; exclusive making settles any
// clash.
std::string PartNameOf(const std::string& leaf) {
  char tag[17];
  std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(ThreadRandom()));
  return "." + leaf + "." + tag + ".part";
}

// The part files this process has open, by device and inode, so that a
// clean-up started while a run is under way (the window lets a second run
// start beside the first) never removes one in flight. A multiset: an inode
// freed by one part file may be taken by the next before the first is gone
// from here.
class LiveParts {
public:
  using Key = std::pair<dev_t, ino_t>;
  void add(const Key& key) {
    std::lock_guard lock(mutex_);
    keys_.insert(key);
  }
  void remove(const Key& key) {
    std::lock_guard lock(mutex_);
    if (const auto it = keys_.find(key); it != keys_.end()) keys_.erase(it);
  }
  [[nodiscard]] bool contains(const Key& key) {
    std::lock_guard lock(mutex_);
    return keys_.count(key) != 0;
  }

private:
  std::mutex mutex_;
  std::multiset<Key> keys_;
};

LiveParts& Live() {
  // Leaked on purpose: detached workers may still write while the process exits.
  static LiveParts* const live = new LiveParts();
  return *live;
}

LiveParts::Key KeyOf(const struct stat& info) {
  return {info.st_dev, info.st_ino};
}

// A file made with O_TMPFILE is given its name by linking its
// /proc/self/fd entry (linkat's other way, AT_EMPTY_PATH, needs a
// privilege); without /proc such a file could never be named, so none is
// made.
bool UnnamedFilesCanBeNamed() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

// Links the unnamed file open as `fd` in at `name` in `folder`; fails with
// EEXIST when the name is taken, as link does.
bool LinkUnnamed(int fd, int folder, const std::string& name) {
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, self, folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

PartFile::PartFile(const std::filesystem::path& folder, const std::string& name, std::uint64_t maxBytes,
                   Create create)
    : root_(folder.native()), maxBytes_(maxBytes) {
  leaf_ = LeafOf(name);
  folderName_ = FolderOf(name);
  if (leaf_.empty() || leaf_ == "." || leaf_ == "..") {
    refusal_ = "not a plain file name";
    return;
  }
  if (create == Create::WhenNeeded) {
    deferred_ = true;
    return;
  }
  (void)this->create(-1, false);
}

bool PartFile::create(int folderFd, bool unnamed) {
  deferred_ = false;
  if (folderFd >= 0) {
    folderFd_ = UniqueFd(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
    if (!folderFd_) {
      refusal_ = "cannot create a file in the folder";
      return false;
    }
  } else {
    FolderBelow below = OpenFolderBelow(root_, folderName_, true);
    if (!below.ok()) {
      refusal_ = std::move(below.problem);
      return false;
    }
    folderFd_ = std::move(below.fd);
  }
  if (auto refused = ReplaceRefusal(folderFd_.get(), leaf_)) {
    refusal_ = std::move(*refused);
    return false;
  }
  if (unnamed && UnnamedFilesCanBeNamed()) {
    // A file without a name until it is published takes one entry in the
    // folder, made once; a named temporary file took three changes (its
    // name added, then removed, the target's added), each a search of the
    // folder's index, which deepens with the number of pictures in it.
    // A file system without O_TMPFILE says so here, and the named way
    // follows.
    fd_ = ::openat(folderFd_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      unnamed_ = true;
      return true;
    }
  }
  for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
    temporary_ = PartNameOf(leaf_);
    fd_ = ::openat(folderFd_.get(), temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0644);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  struct stat info {};
  if (fd_ >= 0 && ::fstat(fd_, &info) == 0) {
    liveKey_ = KeyOf(info);
    Live().add(*liveKey_);
  } else if (fd_ >= 0) {
    discard();  // unknown to the clean-up, which might take it for stale
  }
  if (fd_ < 0) refusal_ = "cannot create a file in the folder";
  return fd_ >= 0;
}

PartFile::~PartFile() {
  if (!committed_) discard();
}

void PartFile::discard() {
  if (unnamed_) {
    // Closing the last descriptor of a file that has no name removes it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  if (fd_ < 0) {
    if (closed_) unpublished();  // synced, never renamed
    return;
  }
  ::close(fd_);
  fd_ = -1;
  ::unlinkat(folderFd_.get(), temporary_.c_str(), 0);
  if (liveKey_) Live().remove(*liveKey_);
  liveKey_.reset();
}

bool PartFile::begin(int status, const LocalText& headers) {
  status_ = status;
  // Headers of every response (redirects included) may be present; the
  // last Content-Type is the one of the body.
  contentType_.clear();
  std::uint64_t announced = 0;
  for (const LocalText& line : SplitLocal(headers, "\r\n")) {
    const LocalText name = TrimBlanks(HeaderNameOf(line));
    if (EqualsIgnoringAsciiCase(name, "content-type")) contentType_ = TrimBlanks(HeaderValueOf(line));
    if (EqualsIgnoringAsciiCase(name, "content-length")) {
      const LocalText value = TrimBlanks(HeaderValueOf(line));
      (void)std::from_chars(value.data(), value.data() + value.size(), announced);
    }
  }
  // Room for what is announced and will be held, at once: growing by
  // doubling copied a small picture's bytes four or five times. Only a hint
  // (a coded body's length is not its decoded one).
  if (held_.empty()) held_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(announced, kHeldBytes)));
  return isOpen() && status == 200;
}

bool PartFile::write(const std::uint8_t* data, std::size_t size) {
  if (!isOpen() || writeFailed_) return false;
  if (size > maxBytes_ - written_) {
    tooLarge_ = true;
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  if (held_.empty()) heldSince_ = now;
  if (held_.size() + size <= kHeldBytes && now - heldSince_ < kHoldAtMost) {
    held_.insert(held_.end(), data, data + size);
    written_ += size;
    return true;
  }
  if ((deferred_ && !create(-1, false)) || !flushHeld() || !writeOut(data, size)) {
    writeFailed_ = true;
    return false;
  }
  written_ += size;
  return true;
}

bool PartFile::writeOut(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      writeFailed_ = true;
      diskFull_ = errno == ENOSPC || errno == EDQUOT;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool PartFile::flushHeld() {
  const bool ok = writeOut(held_.data(), held_.size());
  held_.clear();
  return ok;
}

bool PartFile::commit() {
  if (!prepare() || !sync() || !publish()) return false;
  // Make the rename itself durable; the file is complete either way.
  (void)::fsync(folderFd_.get());
  return true;
}

bool PartFile::prepare(int folderFd, bool unnamed) {
  // Made now, the file is published within the same commit and needs no
  // name of its own until then. A file made while its body came in keeps
  // one, so that a slow download shows on disk and a clean-up knows it.
  if (deferred_ && !create(folderFd, unnamed)) return false;
  if (fd_ < 0 || writeFailed_ || !flushHeld()) {
    discard();
    return false;
  }
  if (mtime_) {
    // A file time that cannot be set leaves the picture whole: not a failure.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {*mtime_, 0}};
    (void)::futimens(fd_, times);
  }
  return true;
}

bool PartFile::sync(bool fsyncFile) {
  if (fd_ < 0) return false;
  const auto noteSpace = [this](bool ok) {
    if (!ok && (errno == ENOSPC || errno == EDQUOT)) diskFull_ = true;
    return ok;
  };
  const bool synced = !fsyncFile || noteSpace(::fsync(fd_) == 0);
  if (unnamed_) {
    // Stays open until it is linked in: closing would remove it.
    if (!synced) discard();
    closed_ = synced;
    return synced;
  }
  const bool closed = noteSpace(::close(fd_) == 0);
  fd_ = -1;
  closed_ = true;
  if (!synced || !closed) {
    unpublished();
    return false;
  }
  return true;
}

bool PartFile::publish() {
  if (!closed_ || committed_) return false;
  if (unnamed_) return publishUnnamed();
  // Nothing at the name, the usual case, is settled by the rename itself;
  // else what is there is checked again, as it may have appeared while the
  // body came in. Renaming never follows a link at either name.
  const int folder = folderFd_.get();
  bool renamed = ::renameat2(folder, temporary_.c_str(), folder, leaf_.c_str(), RENAME_NOREPLACE) == 0;
  if (!renamed && (errno == EEXIST || errno == EINVAL || errno == ENOSYS))  // or no RENAME_NOREPLACE there
    renamed =
        !ReplaceRefusal(folder, leaf_) && ::renameat(folder, temporary_.c_str(), folder, leaf_.c_str()) == 0;
  if (!renamed) {
    unpublished();
    return false;
  }
  if (liveKey_) Live().remove(*liveKey_);
  liveKey_.reset();
  committed_ = true;
  return true;
}

bool PartFile::publishUnnamed() {
  const int folder = folderFd_.get();
  bool linked = LinkUnnamed(fd_, folder, leaf_);
  const bool taken = !linked && errno == EEXIST;
  if (taken) {
    // A link cannot replace: the file becomes a named part file (known to
    // the clean-up as live before it shows) and is published as one, whose
    // rename replaces only what may be replaced.
    struct stat info {};
    if (::fstat(fd_, &info) == 0) {
      liveKey_ = KeyOf(info);
      Live().add(*liveKey_);
      for (int attempt = 0; attempt < 8 && !linked; ++attempt) {
        temporary_ = PartNameOf(leaf_);
        linked = LinkUnnamed(fd_, folder, temporary_);
        if (!linked && errno != EEXIST) break;
      }
      if (!linked) {
        Live().remove(*liveKey_);
        liveKey_.reset();
      }
    }
  }
  // Its bytes were made durable before: what closing could still report
  // is nothing a local file system keeps for close.
  ::close(fd_);
  fd_ = -1;
  if (taken && linked) {
    unnamed_ = false;  // a part file like any, synced and closed
    return publish();
  }
  closed_ = false;
  committed_ = linked;
  return linked;
}

void PartFile::unpublished() {
  ::unlinkat(folderFd_.get(), temporary_.c_str(), 0);
  if (liveKey_) Live().remove(*liveKey_);
  liveKey_.reset();
  closed_ = false;
}

bool IsPartFileName(const std::string& name) {
  constexpr std::size_t kTag = 16;
  constexpr std::string_view kSuffix = ".part";
  // "." + at least one character + "." + tag + ".part"
  if (name.size() < 1 + 1 + 1 + kTag + kSuffix.size() || name[0] != '.') return false;
  if (name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return false;
  const std::size_t tagStart = name.size() - kSuffix.size() - kTag;
  if (name[tagStart - 1] != '.') return false;
  for (std::size_t i = tagStart; i < tagStart + kTag; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

bool IsDayFolderName(const std::string& name, int depth) {
  static constexpr std::size_t kWidths[] = {4, 2, 2};  // YYYY / MM / DD
  if (depth >= 3 || name.size() != kWidths[depth]) return false;
  for (const char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::size_t RemovePartsIn(int folderFd, int depth, bool dayFolders, std::time_t newest) {
  // fdopendir takes the descriptor it is given; the caller keeps its own.
  const int listFd = ::dup(folderFd);
  if (listFd < 0) return 0;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return 0;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);

  std::size_t removed = 0;
  for (const std::string& name : names) {
    const bool part = IsPartFileName(name);
    const bool day = dayFolders && IsDayFolderName(name, depth);
    if (!part && !day) continue;
    struct stat info {};
    if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (part && S_ISREG(info.st_mode)) {
      if (info.st_mtime <= newest && !Live().contains(KeyOf(info)) &&
          ::unlinkat(folderFd, name.c_str(), 0) == 0) {
        ++removed;
      }
    } else if (day && S_ISDIR(info.st_mode)) {
      const UniqueFd inner(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (inner) removed += RemovePartsIn(inner.get(), depth + 1, dayFolders, newest);
    }
  }
  return removed;
}

}  // namespace

std::size_t RemoveStaleParts(const std::filesystem::path& folder, bool dayFolders,
                             std::chrono::seconds minAge) {
  const FolderBelow root = OpenFolderBelow(folder, {}, false);
  if (!root.ok()) return 0;
  const std::time_t newest = std::time(nullptr) - static_cast<std::time_t>(minAge.count());
  return RemovePartsIn(root.fd.get(), 0, dayFolders, newest);
}

}  // namespace lumbrin
