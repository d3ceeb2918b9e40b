#include "export/dry_run.h"

#include <sys/stat.h>

#include "gallery/safe_folder.h"

namespace lumbrin::exporter {

std::string ChangeOf(const ListedPicture& picture, const SavedPicture* recorded,
                     const std::filesystem::path& folder) {
  if (recorded == nullptr) return "new";
  if (recorded->bad) return "changed";
  // As a run judges it (task_plan.cc): a file reached through a link, of
  // another size than recorded, or contradicting what the service states
  // is fetched again.
  const std::optional<struct stat> info = StatBelow(folder, recorded->path);
  if (!info || !S_ISREG(info->st_mode) || static_cast<std::uint64_t>(info->st_size) != recorded->size) {
    return "changed";
  }
  if (picture.statedSize && *picture.statedSize != recorded->size) return "changed";
  if (!picture.statedSha1.empty() && !recorded->sha1.empty() && picture.statedSha1 != recorded->sha1)
    return "changed";
  return {};
}

}  // namespace lumbrin::exporter
