#include "gallery/process_guard.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define LUMBRIN_LEAK_CHECKER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LUMBRIN_LEAK_CHECKER 1
#endif

namespace lumbrin {

bool KeepSecretsOutOfDumps() {
  const rlimit none{0, 0};
  bool ok = ::setrlimit(RLIMIT_CORE, &none) == 0;
#ifndef LUMBRIN_LEAK_CHECKER
  // Also covers a core pattern that pipes dumps to a collector, which the
  // size limit alone does not stop on every kernel.
  ok = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && ok;
#endif
  return ok;
}

bool CoreDumpsOff() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_CORE, &limit) == 0 && limit.rlim_cur == 0;
}

}  // namespace lumbrin
