#pragma once
// --status: what an export folder's state says, without a run and without
// the network: the last run, the totals, failures outstanding, pictures the
// service no longer lists (kept), the session cookie's known expiry. The
// state is opened read-only; a run may go on meanwhile.

#include <ctime>
#include <ostream>

#include "cli/options.h"

namespace lumbrin::cli {

// Prints the status of `options.outDir` (text, or one JSON object with
// --json) on `out`; problems on `err`. 0 when the folder could be read
// (also when no run is recorded yet), else kExitFolder. `now` is for the
// days left of the session.
[[nodiscard]] int RunStatus(const CliOptions& options, std::ostream& out, std::ostream& err, std::time_t now);

}  // namespace lumbrin::cli
