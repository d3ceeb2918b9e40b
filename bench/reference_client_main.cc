// reference-client: the zero-work reference client as a program of its own,
// so that anyone can time it next to lumbrin-export with standard tools
// against any service. Takes the exporter's options; the picture files are
// counted and dropped (--out is accepted and nothing is written there).
// Prints {"seconds":S,"pictures":N} on success; exit 1 when a request failed,
// 2 on bad arguments. The cookie is read from the file, never printed.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "reference_client.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: reference-client --service URL --cookie-file FILE [--out FOLDER] [--jobs N] "
               "[--ca-file FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string service;
  std::string cookieFile;
  std::string caFile;
  int jobs = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (option == "--service")
      service = value;
    else if (option == "--cookie-file")
      cookieFile = value;
    else if (option == "--ca-file")
      caFile = value;
    else if (option == "--jobs")
      jobs = std::atoi(value.c_str());
    else if (option != "--out")
      return Usage();
  }
  if (service.empty() || cookieFile.empty() || jobs < 1 || jobs > 256) return Usage();
  while (!service.empty() && service.back() == '/') service.pop_back();
  std::ifstream in(cookieFile);
  std::string cookie;
  if (!in || !std::getline(in, cookie)) {
    std::fprintf(stderr, "reference-client: cannot read the cookie file\n");
    return 2;
  }
  while (!cookie.empty() && (cookie.back() == '\r' || cookie.back() == '\n' || cookie.back() == ' '))
    cookie.pop_back();
  const lumbrin::bench::ReferenceRun run = lumbrin::bench::RunReferenceClient(service, cookie, caFile, jobs);
  if (run.seconds < 0) {
    std::fprintf(stderr, "reference-client: a request failed after %zu pictures\n", run.pictures);
    return 1;
  }
  std::printf("{\"seconds\":%.6f,\"pictures\":%zu}\n", run.seconds, run.pictures);
  return 0;
}
