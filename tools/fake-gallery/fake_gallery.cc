#include "fake_gallery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/ascii.h"
#include "fake_impl.h"

namespace lumbrin::fake {

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (EqualsIgnoringAsciiCase(n, name)) return v;
  return {};
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsIgnoringAsciiCase(h.first, name); });
}

namespace {

// Runs each accepted connection on a pool thread, after the configured
// per-connection delay (which models the round trips of TCP and TLS set-up).
// A connection holds its thread while open, idle ones included (a client's
// spare connections), so there are threads for well over the 64 jobs the
// exporter allows.
class ConnectionQueue final : public httplib::TaskQueue {
public:
  static constexpr std::size_t kThreads = 128;
  explicit ConnectionQueue(FakeGallery::Impl& impl) : impl_(impl), pool_(kThreads) {}
  void enqueue(std::function<void()> fn) override {
    impl_.connections.fetch_add(1);
    pool_.enqueue([this, fn = std::move(fn)] {
      impl_.pause(impl_.connectDelayMs.load());
      fn();
    });
  }
  void shutdown() override { pool_.shutdown(); }

private:
  FakeGallery::Impl& impl_;
  httplib::ThreadPool pool_;
};

// The server keeps idle keep-alive connections open until their time-out and
// offers no way to end them, which would make stop() wait for it. Every
// socket it accepted is bound locally to its port, so shutting those down
// (without closing: the server threads still own the descriptors) ends them
// at once. Client sockets of this process have other local ports.
void ShutDownAcceptedSockets(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port) {
      continue;
    }
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

FakeGallery::FakeGallery(FakeGalleryOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

FakeGallery::~FakeGallery() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->outageEnding = true;
  }
  impl_->outageWake.notify_all();
  if (impl_->outageThread.joinable()) impl_->outageThread.join();
  stop();
  std::error_code ec;
  if (!impl_->certDir.empty()) std::filesystem::remove_all(impl_->certDir, ec);
}

bool FakeGallery::start() {
  Impl& m = *impl_;
  std::lock_guard life(m.lifeMutex);
  m.downForOutage = false;
  return startLocked(m.options.port);
}

bool FakeGallery::startLocked(int wantedPort) {
  Impl& m = *impl_;
  if (m.server) return true;
  if (m.options.https) {
    if (!m.cert && !MakeCertificate(m.cert, m.key)) return false;
    if (m.certDir.empty()) {
      std::string pattern = (std::filesystem::temp_directory_path() / "fake-gallery-XXXXXX").string();
      if (mkdtemp(pattern.data()) == nullptr) return false;
      m.certDir = pattern;
      if (!WritePem(m.cert.get(), m.certDir / "ca.pem")) return false;
    }
    m.server = std::make_unique<httplib::SSLServer>(m.cert.get(), m.key.get());
  } else {
    m.server = std::make_unique<httplib::Server>();
  }
  if (!m.server->is_valid()) {
    m.server.reset();
    return false;
  }
  m.server->new_task_queue = [&m] { return new ConnectionQueue(m); };
  m.listenSocket = -1;
  m.install(*m.server);
  const int port = wantedPort > 0 ? (m.server->bind_to_port("127.0.0.1", wantedPort) ? wantedPort : -1)
                                  : m.server->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    m.server.reset();
    return false;
  }
  if (m.listenSocket >= 0) ::listen(m.listenSocket, 256);
  {
    std::lock_guard lock(m.mutex);
    m.stopping = false;
    m.boundPort = port;
    m.base = std::string(m.options.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  }
  // Named once per address: back on the same port after an outage, the
  // names stand, and tests may be reading them.
  if (const std::string base = m.baseUrl(); base != m.thumbnailsBase) {
    m.nameThumbnails(base);
    m.thumbnailsBase = base;
  }
  httplib::Server* server = m.server.get();
  m.listener = std::thread([server] { server->listen_after_bind(); });
  // stop() only ends a server whose loop is running, so wait for it here.
  for (int i = 0; i < 5000 && !server->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void FakeGallery::stop() {
  std::lock_guard life(impl_->lifeMutex);
  impl_->downForOutage = false;  // a stopped service stays stopped
  stopLocked();
}

void FakeGallery::stopLocked() {
  Impl& m = *impl_;
  if (!m.server) return;
  {
    std::lock_guard lock(m.mutex);
    m.stopping = true;
  }
  m.wake.notify_all();
  m.server->stop();
  ShutDownAcceptedSockets(m.boundPort);
  if (m.listener.joinable()) m.listener.join();
  m.server.reset();
  std::lock_guard lock(m.mutex);
  m.base.clear();
}

void FakeGallery::setContentEncoding(std::string encoding, bool answersToo) {
  std::lock_guard lock(impl_->mutex);
  impl_->contentEncoding = std::move(encoding);
  impl_->encodeAnswers = answersToo;
}

void FakeGallery::setOutage(long afterRequests, int seconds) {
  Impl& m = *impl_;
  std::lock_guard lock(m.mutex);
  m.outageCountdown = std::max(0L, afterRequests);
  m.outageSeconds = std::max(0, seconds);
  m.outageDue = false;
  if (!m.outageThread.joinable()) m.outageThread = std::thread([this] { runOutages(); });
}

int FakeGallery::outagesBegun() const {
  return impl_->outagesBegun.load();
}
int FakeGallery::outagesEnded() const {
  return impl_->outagesEnded.load();
}

// On the outage thread: takes the server down when an outage is due (not
// from a request's own thread, which the stop waits for) and brings it back
// on the same port.
void FakeGallery::runOutages() {
  Impl& m = *impl_;
  std::unique_lock lock(m.mutex);
  for (;;) {
    m.outageWake.wait(lock, [&m] { return m.outageDue || m.outageEnding; });
    if (m.outageEnding) return;
    m.outageDue = false;
    const auto back = std::chrono::steady_clock::now() + std::chrono::seconds(m.outageSeconds);
    lock.unlock();
    int port = 0;
    {
      std::lock_guard life(m.lifeMutex);
      if (m.server) {
        port = m.boundPort;
        m.outagesBegun.fetch_add(1);  // before: requests are refused while it stops
        stopLocked();
        m.downForOutage = true;
      }
    }
    lock.lock();
    if (port == 0) continue;
    m.outageWake.wait_until(lock, back, [&m] { return m.outageEnding; });
    lock.unlock();
    {
      std::lock_guard life(m.lifeMutex);
      if (m.downForOutage) {
        // The port may take a moment to be free again; a few tries.
        for (int attempt = 0; attempt < 50 && !startLocked(port); ++attempt) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m.downForOutage = false;
        m.outagesEnded.fetch_add(1);
      }
    }
    lock.lock();
  }
}

std::string FakeGallery::baseUrl() const {
  return impl_->baseUrl();
}
int FakeGallery::port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->boundPort;
}
const std::string& FakeGallery::validCookie() const {
  return impl_->options.cookie;
}
std::string FakeGallery::caFile() const {
  return impl_->certDir.empty() ? std::string() : (impl_->certDir / "ca.pem").string();
}
const std::vector<FakePicture>& FakeGallery::pictures() const {
  return impl_->pictures;
}
std::vector<std::string> FakeGallery::dayKeys() const {
  return impl_->days;
}

ByteBuffer FakeGallery::contentOf(const std::string& id) const {
  const auto it = impl_->byId.find(id);
  if (it == impl_->byId.end()) return {};
  const FakePicture& p = impl_->pictures[it->second];
  ByteBuffer out(static_cast<std::size_t>(p.size));
  const std::uint64_t key = impl_->contentKey(id);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = impl_->byteAt(key, p, i);
  return out;
}

std::uint8_t FakeGallery::contentByte(const std::string& id, std::uint64_t n) const {
  const auto it = impl_->byId.find(id);
  if (it == impl_->byId.end()) return 0;
  return impl_->byteAt(impl_->contentKey(id), impl_->pictures[it->second], n);
}

void FakeGallery::setFault(RequestKind kind, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults[kind] = std::move(fault);
}
void FakeGallery::clearFaults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}
void FakeGallery::setLatencyMs(int ms) {
  impl_->latencyMs.store(ms);
}
void FakeGallery::setPaging(Paging paging) {
  impl_->paging.store(paging);
}
void FakeGallery::setConnectDelayMs(int ms) {
  impl_->connectDelayMs.store(ms);
}
void FakeGallery::expireSessionAfter(RequestKind kind, long afterRequests) {
  std::lock_guard lock(impl_->mutex);
  impl_->expiryKind = kind;
  impl_->expiryCountdown = afterRequests;
}

void FakeGallery::setDayPageRepeat(int count) {
  impl_->dayPageRepeat.store(count);
}

void FakeGallery::setThrottle(int perSecond, bool retryAfter) {
  std::lock_guard lock(impl_->mutex);
  impl_->throttleRate = perSecond;
  impl_->throttleRetryAfter = retryAfter;
  impl_->admitted.clear();
}

std::uint64_t FakeGallery::throttledAnswers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->throttledCount;
}

void FakeGallery::setPictureListed(const std::string& id, bool listed) {
  std::lock_guard lock(impl_->mutex);
  if (listed)
    impl_->unlisted.erase(id);
  else
    impl_->unlisted.insert(id);
}

void FakeGallery::restoreSession() {
  std::lock_guard lock(impl_->mutex);
  impl_->expiryCountdown = 0;
  impl_->sessionExpired.store(false);
}

void FakeGallery::setTimelineOverride(std::string text) {
  std::lock_guard lock(impl_->mutex);
  impl_->timelineOverride = std::move(text);
}
std::vector<RecordedRequest> FakeGallery::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}
void FakeGallery::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
}
std::uint64_t FakeGallery::connectionsAccepted() const {
  return impl_->connections.load();
}

}  // namespace lumbrin::fake
