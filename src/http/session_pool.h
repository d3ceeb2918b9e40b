#pragma once
// The inside of a WebSession: the share handle and the pool of idle multi
// handles. Internal to lumbrin_http. Thread-safe.

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/curl_handles.h"
#include "http/lane_setup.h"
#include "http/spare_sockets.h"
#include "http/web_request.h"

namespace lumbrin {

// The share handle's lock callbacks; `user` is the WebSession::Impl.
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept;
void UnlockShare(CURL*, curl_lock_data data, void* user) noexcept;

// The TLS session and DNS caches live in the share handle. Connections are
// kept in idle multi handles instead of the share: libcurl's shared
// connection cache is not safe between concurrent threads, while a multi
// handle used by one thread at a time is. Each request leases a lane (a
// multi handle with the connections it keeps, and an easy handle) for its
// duration. A thread gets back the lane it gave back last when it is still
// idle, so a worker's next request goes out on the connection its previous
// one used, from an easy handle that keeps its settings (LaneSetup).
struct WebSession::Impl {
  // Enough for one lane per worker at the most jobs the exporter runs.
  static constexpr std::size_t kMaxIdleLanes = 72;

  struct Lane {
    std::thread::id owner;
    MultiPtr multi;
    EasyPtr easy;
    std::unique_ptr<LaneSetup> setup;  // its own address: libcurl keeps pointers into it
  };

  std::atomic<bool> keepSpares{false};
  SpareSockets spares;  // declared before `idle`: outlives the connections
  SharePtr share;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex poolMutex;
  std::vector<Lane> idle;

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

  // This thread's idle lane, else the lane idle longest, else a new one;
  // its easy handle holds the options its setup says. A lane whose handles
  // could not be made has a null multi, easy or setup.
  Lane lease() {
    Lane lane;
    {
      std::lock_guard lock(poolMutex);
      const std::thread::id self = std::this_thread::get_id();
      auto found = std::find_if(idle.rbegin(), idle.rend(), [&](const Lane& l) { return l.owner == self; });
      if (found != idle.rend()) {
        lane = std::move(*found);
        idle.erase(std::next(found).base());
      } else if (!idle.empty()) {
        lane = std::move(idle.front());
        idle.erase(idle.begin());
      }
    }
    if (!lane.easy) lane.easy.reset(curl_easy_init());
    if (!lane.setup) lane.setup = std::make_unique<LaneSetup>();
    if (!lane.multi) {
      lane.multi.reset(curl_multi_init());
      if (lane.multi) curl_multi_setopt(lane.multi.get(), CURLMOPT_MAXCONNECTS, 4L);
    }
    return lane;
  }
  // Takes back a lane whose easy handle is no longer in its multi handle.
  // The handle keeps its options; those that pointed into the finished
  // request are set anew by the next before it runs.
  void giveBack(Lane lane) {
    lane.owner = std::this_thread::get_id();
    std::lock_guard lock(poolMutex);
    if (idle.size() >= kMaxIdleLanes) idle.erase(idle.begin());
    idle.push_back(std::move(lane));
  }
};

}  // namespace lumbrin
