#pragma once
// The inside of a WebSession: the share handle and the pool of idle multi
// handles. Internal to lumbrin_http. Thread-safe.

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "http/curl_handles.h"
#include "http/spare_sockets.h"
#include "http/web_request.h"

namespace lumbrin {

// The share handle's lock callbacks; `user` is the WebSession::Impl.
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept;
void UnlockShare(CURL*, curl_lock_data data, void* user) noexcept;

// The TLS session and DNS caches live in the share handle. Connections are
// kept in a pool of idle multi handles instead of the share: libcurl's
// shared connection cache is not safe between concurrent threads, while a
// multi handle used by one thread at a time is. Each request leases one
// multi handle (and the connections it keeps) for its duration.
struct WebSession::Impl {
  static constexpr std::size_t kMaxIdleMultis = 16;

  std::atomic<bool> keepSpares{false};
  SpareSockets spares;  // declared before `idle`: outlives the connections
  SharePtr share;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex poolMutex;
  std::vector<MultiPtr> idle;

  Impl() {
    CurlGlobalInit();
    share.reset(curl_share_init());
    if (share) {
      curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &LockShare);
      curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &UnlockShare);
      curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }
  ~Impl() {
    idle.clear();  // their connections may refer to the share's TLS sessions
  }

  // A multi handle of the pool, or a new one; null when none can be made.
  MultiPtr lease() {
    {
      std::lock_guard lock(poolMutex);
      if (!idle.empty()) {
        MultiPtr m = std::move(idle.back());
        idle.pop_back();
        return m;
      }
    }
    MultiPtr m(curl_multi_init());
    if (m) curl_multi_setopt(m.get(), CURLMOPT_MAXCONNECTS, 4L);
    return m;
  }
  void giveBack(MultiPtr m) {
    std::lock_guard lock(poolMutex);
    if (idle.size() < kMaxIdleMultis) idle.push_back(std::move(m));
  }
};

}  // namespace lumbrin
