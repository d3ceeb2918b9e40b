/*
 * Runs libcurl's global set-up once and lets WebSession pass its settings and counts to the shared
 * Impl.
 */
#include "http/session_pool.h"

namespace lumbrin {

void CurlGlobalInit() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait until curl_global_init has returned.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
  auto* impl = static_cast<WebSession::Impl*>(user);
  // There is one mutex per lock kind; a kind outside the array is neither locked here nor unlocked
  // in UnlockShare.
  if (data >= 0 && static_cast<std::size_t>(data) < impl->locks.size()) impl->locks[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* user) noexcept {
  auto* impl = static_cast<WebSession::Impl*>(user);
  if (data >= 0 && static_cast<std::size_t>(data) < impl->locks.size()) impl->locks[data].unlock();
}

WebSession::WebSession() : impl_(std::make_unique<Impl>()) {}
WebSession::~WebSession() = default;

void WebSession::keepSpareConnections(bool keep) {
  // ConfigureLane reads this for each request and puts it in the connection key, so a change
  // reconfigures the lane's handle on its next request.
  impl_->keepSpares.store(keep);
}

void WebSession::expectConnections(std::size_t count) {
  impl_->spares.expect(count);
}

std::uint64_t WebSession::spareConnectionsUsed() const {
  return impl_->spares.handedOut();
}

WebSession& DefaultWebSession() {
  // Leaked on purpose: detached workers may still use it while the process exits.
  static WebSession* const session = new WebSession();
  return *session;
}

}  // namespace lumbrin
