#pragma once
// --dry-run's judgement of one listed picture: whether a run would fetch
// it, without touching the folder beyond looking.

#include <filesystem>
#include <string>

#include "export/export_state.h"
#include "gallery/service.h"

namespace lumbrin::exporter {

// "new" when nothing is recorded for it, "changed" when a run would fetch
// it again (record marked bad, file missing, not plain or of another size,
// or the service states another size or SHA-1); empty when a run would
// leave it alone. `recorded` may be null; `folder` is the export's.
[[nodiscard]] std::string ChangeOf(const ListedPicture& picture, const SavedPicture* recorded,
                                   const std::filesystem::path& folder);

}  // namespace lumbrin::exporter
