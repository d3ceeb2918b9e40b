#include "http/spare_sockets.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace lumbrin {
namespace {

// What Open left for the callbacks libcurl calls next on the same thread:
// the spare it handed out (configured next, before libcurl would connect
// it) and the address of the new connection (whose spares are opened once
// it is up, so that they never go ahead of it).
struct Pending {
  const void* owner = nullptr;
  curl_socket_t handed = CURL_SOCKET_BAD;
  bool refill = false;
  curl_sockaddr address{};
};
thread_local Pending t_pending;

}  // namespace

SpareSockets::~SpareSockets() {
  for (auto& [key, place] : addresses_)
    for (const Spare& spare : place.spares) ::close(spare.fd);
}

void SpareSockets::install(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &SpareSockets::Open);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &SpareSockets::Options);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &SpareSockets::Connected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
}

curl_socket_t SpareSockets::Open(void* self, curlsocktype purpose, curl_sockaddr* address) noexcept {
  t_pending = {};
  if (address == nullptr) return CURL_SOCKET_BAD;
  if (purpose == CURLSOCKTYPE_IPCXN && address->socktype == SOCK_STREAM &&
      address->addrlen <= sizeof address->addr) {
    try {
      return static_cast<SpareSockets*>(self)->open(*address);
    } catch (...) {  // no spare then; the connection is made as usual
      t_pending = {};
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int SpareSockets::Options(void* self, curl_socket_t socket, curlsocktype) noexcept {
  const bool spare = t_pending.owner == self && t_pending.handed == socket;
  t_pending.handed = CURL_SOCKET_BAD;
  return spare ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

int SpareSockets::Connected(void* self, char*, char*, int, int) noexcept {
  if (t_pending.owner == self && t_pending.refill) {
    t_pending.refill = false;
    try {
      static_cast<SpareSockets*>(self)->refill(t_pending.address);
    } catch (...) {  // fewer spares
    }
  }
  return CURL_PREREQFUNC_OK;
}

void SpareSockets::expect(std::size_t count) {
  std::lock_guard lock(mutex_);
  expected_ = count;
}

std::uint64_t SpareSockets::handedOut() const {
  std::lock_guard lock(mutex_);
  return handedOut_;
}

curl_socket_t SpareSockets::open(const curl_sockaddr& address) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  Address& place = addresses_[KeyOf(address)];
  place.recent.push_back(now);
  while (now - place.recent.front() > kDemandWindow) place.recent.pop_front();

  // The oldest ready spare goes out; stale and closed ones go away.
  curl_socket_t handed = CURL_SOCKET_BAD;
  for (auto it = place.spares.begin(); it != place.spares.end();) {
    const Readiness readiness = now - it->opened > kMaxAge ? Readiness::Useless : Check(*it);
    if (readiness == Readiness::Connecting || (readiness == Readiness::Ready && handed != CURL_SOCKET_BAD)) {
      ++it;
      continue;
    }
    if (readiness == Readiness::Ready) {
      handed = it->fd;
      ++handedOut_;
    } else {
      ::close(it->fd);
    }
    it = place.spares.erase(it);
  }
  t_pending.owner = this;
  t_pending.refill = true;
  t_pending.address = address;
  if (handed != CURL_SOCKET_BAD) {
    t_pending.handed = handed;
    return handed;
  }
  return ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
}

void SpareSockets::refill(const curl_sockaddr& address) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  Address& place = addresses_[KeyOf(address)];
  // As many spares as new connections were needed over the last second:
  // connections that began together tend to end together.
  const std::size_t wanted =
      std::min(std::max(place.recent.size(), std::exchange(expected_, 0)), kMaxPerAddress);
  while (place.spares.size() < wanted) {
    const int fd = Connect(address);
    if (fd < 0) break;
    place.spares.push_back({fd, now});
  }
}

std::string SpareSockets::KeyOf(const curl_sockaddr& address) {
  return std::string(reinterpret_cast<const char*>(&address.addr), address.addrlen);
}

SpareSockets::Readiness SpareSockets::Check(const Spare& spare) {
  pollfd p{spare.fd, POLLOUT | POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return Readiness::Useless;
  // Anything to read on a connection nothing was sent on is the server
  // closing it (or talking out of turn): either way, no use.
  if ((p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return Readiness::Useless;
  if ((p.revents & POLLOUT) == 0) return Readiness::Connecting;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(spare.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
    return Readiness::Useless;
  return Readiness::Ready;
}

int SpareSockets::Connect(const curl_sockaddr& address) {
  const int fd = ::socket(address.family, address.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.protocol);
  if (fd < 0) return -1;
  const int yes = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (::connect(fd, &address.addr, address.addrlen) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace lumbrin
