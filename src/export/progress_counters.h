#pragma once
// Where an export or a check stands, counted by the engine's workers and
// read by whatever shows progress (the command line's live line).
//
// Thread contract: every field is atomic; any thread may read or add.

#include <atomic>
#include <cstdint>

namespace lumbrin::exporter {

enum class RunPhase { Listing, Downloading, Verifying };

struct ProgressCounters {
  std::atomic<RunPhase> phase{RunPhase::Listing};
  std::atomic<std::int64_t> daysTotal{0};
  std::atomic<std::int64_t> daysDone{0};
  std::atomic<std::int64_t> listed{0};
  std::atomic<std::int64_t> toFetch{0};  // pictures the download phase works through
  std::atomic<std::int64_t> fetched{0};  // of those, finished (saved or failed)
  std::atomic<std::int64_t> failed{0};
  std::atomic<std::uint64_t> received{0};  // body bytes, for the rate
  // Set while the listing still runs beside the downloads: toFetch then
  // counts the pictures found so far, so the line shows no ETA.
  std::atomic<bool> listingRunning{false};
  // While the service does not answer at all: since when (nanoseconds of
  // the engine's monotonic clock), and how long it is waited for; 0 while
  // it answers.
  std::atomic<std::int64_t> serviceDownSinceNs{0};
  std::atomic<std::int64_t> outageLimitSeconds{0};
  // Verifying: files and bytes checked of the totals.
  std::atomic<std::int64_t> filesTotal{0};
  std::atomic<std::int64_t> filesDone{0};
  std::atomic<std::uint64_t> bytesTotal{0};
  std::atomic<std::uint64_t> bytesDone{0};
};

}  // namespace lumbrin::exporter
