#pragma once
// A client that asks the fake service what lumbrin-export asks, in the same
// order, and does nothing with the answers beyond finding the next address:
// no files, no script engine, no retries. What it reaches on a machine is what
// the machine leaves for any client of this request pattern.

#include <cstddef>
#include <string>

namespace lumbrin::bench {

struct ReferenceRun {
  double seconds = -1;       // -1: a request failed
  std::size_t pictures = 0;  // whose file came whole
};

// `jobs` threads, each with one libcurl handle (one kept connection), list
// the days and fetch the pictures: a day is taken first while fewer than
// jobs / 2 are being listed, as the exporter does; the other jobs open their
// connections while the timeline is asked for. `caFile` empty: plain HTTP.
ReferenceRun RunReferenceClient(const std::string& baseUrl, const std::string& cookie,
                                const std::string& caFile, int jobs);

}  // namespace lumbrin::bench
