#pragma once
// lumbrin-export as a routine, so tests run it in-process with their own
// streams, and the executable is a thin main around it: reads the options
// and the cookie, runs the export engine (or the check) and prints what it
// says.
//
// Thread contract: call from one thread; it returns only when every thread
// it started has ended.

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "export/summary.h"

namespace lumbrin {
class WebSession;  // http/web_request.h
}

namespace lumbrin::cli {

using exporter::kExitCookie;
using exporter::kExitFolder;
using exporter::kExitInternal;
using exporter::kExitInterrupted;
using exporter::kExitOk;
using exporter::kExitSomeFailed;
using exporter::kExitUnreachable;
using exporter::kExitUsage;

struct ExportIo {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // Cancelled to stop the export (Ctrl-C): no new picture is taken, those in
  // flight are aborted, the state and the summary are written. May be null.
  CancelToken* stop = nullptr;
  bool errIsTerminal = false;  // draw the live progress line
  // Connection cache for the run's requests (not owned; outlives the run);
  // null: the process-wide one.
  WebSession* session = nullptr;
  bool inIsTerminal = false;  // "--cookie-file -" prompts, with the echo off
};

[[nodiscard]] int RunExport(const std::vector<std::string>& args, const ExportIo& io);
[[nodiscard]] int RunExport(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace lumbrin::cli
