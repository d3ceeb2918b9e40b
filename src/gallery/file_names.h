#pragma once
// Names of saved pictures. A file name (and an id) from the service is
// untrusted: it becomes one plain component of the save folder, never a path,
// never hidden, never empty, never over-long.
//
// Pure; FileNameRegistry is used by one thread (one run) at a time.

#include <cstddef>
#include <string>

#include "base/compact_keys.h"
#include "base/text.h"

namespace lumbrin {

// Bound on a saved name in UTF-8 bytes, below NAME_MAX (255) with room for
// the temporary name written beside it.
inline constexpr std::size_t kMaxFileNameBytes = 200;

// `fileName` (local text) as a safe UTF-8 file name: "/", "\" and control
// characters become "_", leading dots become "_", a name that is empty or
// only dots becomes "picture_" + the sanitised id, and an over-long name is
// cut on a character boundary, keeping its extension. Idempotent.
[[nodiscard]] std::string SafeFileName(LocalView fileName, LocalView id);

// Safe name `name` with `suffix` before its extension, the stem cut (on a
// character boundary) so that the whole stays within kMaxFileNameBytes.
[[nodiscard]] std::string NameWithSuffix(const std::string& name, const std::string& suffix);

// `id` (local text) reduced to [A-Za-z0-9_-], at most 64 bytes.
[[nodiscard]] std::string SafeIdText(LocalView id);

// Gives every picture of one list a distinct name, the same on every run
// over the same list: the first picture with a name keeps it as given; a
// later one with the same name and another id gets "_" + its id before the
// extension (then "_2", "_3", ... should even that be taken). Names count as
// the same when their FoldedName is (letter case, precomposed against
// decomposed letters), since many file systems hold them as one file. The
// same id with the same name always gets the same name back.
//
// Names are held by a hash of their FoldedName: two names of one hash count
// as one, and the later gets a suffix it did not need, no worse.
class FileNameRegistry {
public:
  // Ids are numbered in `ids` when given (shared with the caller, who keeps
  // it alive), else in one of the registry's own.
  explicit FileNameRegistry(TextInterner* ids = nullptr) : ids_(ids) {}

  // Pictures must be added in list order. Returns the safe UTF-8 name.
  [[nodiscard]] std::string add(LocalView id, LocalView fileName);

private:
  TextInterner ownIds_;
  TextInterner* ids_;
  HashedKeyMap idOfName_;  // hash of FoldedName -> id number
};

}  // namespace lumbrin
