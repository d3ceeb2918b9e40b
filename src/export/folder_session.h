#pragma once
// An export folder opened for one run: checked or made, locked, its state
// open, part files of killed runs removed and the layout settled. The
// export and --verify open it the same way, each for its own use.
//
// Thread contract: open and close from one thread; the state inside is
// safe from any (see export_state.h).

#include <memory>
#include <string>

#include "export/export_folder.h"
#include "export/export_options.h"
#include "export/export_state.h"
#include "export/relayout.h"

namespace lumbrin::exporter {

enum class FolderUse {
  Export,    // made when missing, locked, stale parts removed, layout settled and recorded
  ListOnly,  // nothing written: the state is read (read-only) when there is one
  Verify,    // must exist with a state, opened read-only; locked, so no export writes meanwhile
};

struct FolderSession {
  FolderLock lock;                     // held for Export and Verify
  std::unique_ptr<ExportState> state;  // null only for ListOnly without a state
  Layout layout = Layout::Flat;        // the one new pictures are saved in
};

// Opens `options.outDir` for `use`. Null when it cannot be used; `problem`
// then holds the whole message (naming the folder), and every other note
// went to `note` on the way.
[[nodiscard]] std::unique_ptr<FolderSession> OpenFolderSession(const ExportOptions& options, FolderUse use,
                                                               const Notes& note, std::string* problem);

}  // namespace lumbrin::exporter
