#pragma once
// Connected sockets kept ready for a session's next new connection.
// Internal to lumbrin_http.

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "http/curl_handles.h"

namespace lumbrin {

// Once a new connection to an address is up, another connection to it is
// opened in the background and kept unused. The next time libcurl needs a
// new connection to that address (a server ends keep-alive connections after
// some number of requests), it gets the spare, whose TCP handshake (and the
// server's own set-up) is already done, instead of waiting for them. As many
// spares are kept as new connections were needed over the last second, up to
// kMaxPerAddress: after a quiet while that is one. A spare that has waited
// too long, or that the server has closed or written to, is closed and never
// handed out.
//
// Installed as libcurl's open-socket, socket-option and pre-request
// callbacks. Thread-safe.
class SpareSockets {
public:
  // Proxies and servers may drop a connection that sent nothing after as
  // little as 10 s; a spare is handed out well before that.
  static constexpr std::chrono::seconds kMaxAge{5};
  static constexpr std::chrono::seconds kDemandWindow{1};
  static constexpr std::size_t kMaxPerAddress = 16;

  SpareSockets() = default;
  ~SpareSockets();
  SpareSockets(const SpareSockets&) = delete;
  SpareSockets& operator=(const SpareSockets&) = delete;

  // Sets the callbacks on `easy`; `this` must outlive its transfers.
  void install(CURL* easy);

  // The callbacks, public for libcurl's sake.
  static curl_socket_t Open(void* self, curlsocktype purpose, curl_sockaddr* address) noexcept;
  static int Options(void* self, curl_socket_t socket, curlsocktype purpose) noexcept;
  static int Connected(void* self, char* remoteIp, char* localIp, int remotePort, int localPort) noexcept;

  // Makes the next refill open at least `count` spares (up to
  // kMaxPerAddress), for a caller about to open that many connections at
  // once: they then connect while its first request is under way.
  void expect(std::size_t count);

  // How many spares were handed out so far.
  [[nodiscard]] std::uint64_t handedOut() const;

private:
  struct Spare {
    int fd = -1;
    std::chrono::steady_clock::time_point opened;
  };
  enum class Readiness { Ready, Connecting, Useless };

  curl_socket_t open(const curl_sockaddr& address);
  void refill(const curl_sockaddr& address);
  static std::string KeyOf(const curl_sockaddr& address);
  static Readiness Check(const Spare& spare);
  static int Connect(const curl_sockaddr& address);

  mutable std::mutex mutex_;
  struct Address {
    std::deque<Spare> spares;                                  // oldest first
    std::deque<std::chrono::steady_clock::time_point> recent;  // new connections within kDemandWindow
  };
  std::map<std::string, Address> addresses_;  // by the address's bytes
  std::uint64_t handedOut_ = 0;
  std::size_t expected_ = 0;
};

}  // namespace lumbrin
