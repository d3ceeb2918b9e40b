#pragma once
// lumbrin-export --verify: re-reads every file the export state records and
// compares its size and SHA-256 with the record. Talks to no service and
// needs no cookie. Records found missing or changed are marked bad, so the
// next normal run fetches exactly those pictures again under their names.
//
// Thread contract: call from one thread; it starts none.

#include "cli/exporter.h"
#include "cli/options.h"

namespace lumbrin::cli {

// kExitOk when every file holds, kExitSomeFailed when any is missing or
// changed, kExitFolder when the folder or its state cannot be used,
// kExitInterrupted when stopped.
[[nodiscard]] int RunVerify(const ExportOptions& options, const ExportIo& io);

}  // namespace lumbrin::cli
