#pragma once
// The gallery tests' host: the shared in-memory host with its save folder
// inside a temporary folder of its own.

#include <string>

#include "support/memory_host.h"
#include "support/temp_dir.h"

namespace lumbrin::test {

// Holds the folder so that it exists before the host and goes after it.
struct OwnedTempDir {
  TempDir dir_;
};

class TestHost : private OwnedTempDir, public MemoryHost {
public:
  explicit TestHost(std::string baseUrl, std::string caFile = {})
      : MemoryHost(std::move(baseUrl), dir_.path() / "save", std::move(caFile)) {}
  const std::filesystem::path& root() const { return dir_.path(); }
};

}  // namespace lumbrin::test
