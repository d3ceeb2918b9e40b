// Spare connections: a session that keeps them hands a reconnect the spare
// when it is still good, and never one the server has closed meanwhile.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_gallery.h"
#include "http/web_request.h"
#include "support/wait_until.h"

namespace lumbrin {
namespace {

// Accepts connections in order and treats the n-th as `script[n]` says:
// 's' reads one request and answers it with "Connection: close", 'c'
// closes it at once. Every wait is bounded.
class ScriptedServer {
public:
  explicit ScriptedServer(std::string script) : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listen_, 16) == 0 &&
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  // Waits until `count` connections have been dealt with.
  bool waitForHandled(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return handled_ >= count; });
  }
  [[nodiscard]] std::size_t answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }

private:
  void run() {
    for (const char action : script_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      bool served = false;
      if (action == 's') {
        std::string request;
        char buffer[4096];
        pollfd c{fd, POLLIN, 0};
        while (request.find("\r\n\r\n") == std::string::npos && ::poll(&c, 1, 5000) > 0) {
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        served =
            request.find("\r\n\r\n") != std::string::npos &&
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      ++handled_;
      if (served) ++answered_;
      changed_.notify_all();
    }
  }

  std::string script_;
  int listen_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t handled_ = 0;
  std::size_t answered_ = 0;
  std::thread thread_;
};

std::string Get(WebSession& session, const std::string& url) {
  WebRequestParams p;
  p.url = url;
  p.requestObject = &session;
  const ByteBuffer body = WebRequest(p);
  return std::string(body.begin(), body.end());
}

TEST(SpareConnections, AReconnectTakesTheSpareUnlessTheServerClosedIt) {
  struct Case {
    const char* script;       // what the server does with each connection, in order
    std::size_t closedFirst;  // connections to wait for before the second request
    std::uint64_t sparesUsed;
    const char* why;
  };
  const Case cases[] = {
      {"ss", 1, 1, "the spare opened after the first connection carries the second request"},
      {"scs", 2, 0, "the server closed the spare: the second request makes a new connection"},
  };
  for (const Case& c : cases) {
    ScriptedServer server(c.script);
    WebSession session;
    session.keepSpareConnections(true);
    EXPECT_EQ(Get(session, server.url()), "ok") << c.why;
    ASSERT_TRUE(server.waitForHandled(c.closedFirst)) << c.why;
    EXPECT_EQ(Get(session, server.url()), "ok") << c.why;
    EXPECT_EQ(session.spareConnectionsUsed(), c.sparesUsed) << c.why;
    ASSERT_TRUE(server.waitForHandled(std::string_view(c.script).size())) << c.why;
    EXPECT_EQ(server.answered(), 2u) << c.why;
  }
}

TEST(SpareConnections, ManyReconnectsOverTls) {
  fake::FakeGalleryOptions o;
  o.https = true;
  o.keepAliveMaxCount = 2;
  fake::FakeGallery gallery(o);
  ASSERT_TRUE(gallery.start());
  WebSession session;
  session.keepSpareConnections(true);
  for (int i = 0; i < 8; ++i) {
    WebRequestParams p;
    p.url = gallery.baseUrl() + "/gallery/user/timeline?ts=1";
    p.tls.caFile = gallery.caFile();
    p.requestObject = &session;
    int status = 0;
    p.status = &status;
    (void)WebRequest(p);
    EXPECT_EQ(status, 200) << "request " << i;
  }
  // Four connections carried the eight requests; all but the first were spares.
  EXPECT_EQ(session.spareConnectionsUsed(), 3u);
}

TEST(SpareConnections, ExpectedConnectionsAreOpenedWithTheFirst) {
  fake::FakeGallery gallery;
  ASSERT_TRUE(gallery.start());
  WebSession session;
  session.keepSpareConnections(true);
  session.expectConnections(4);
  WebRequestParams p;
  p.url = gallery.baseUrl() + "/gallery/user/timeline?ts=1";
  p.requestObject = &session;
  EXPECT_FALSE(WebRequest(p).empty());
  // The request's own connection and four spares; one otherwise.
  EXPECT_TRUE(test::WaitUntil([&] { return gallery.connectionsAccepted() >= 5; }, std::chrono::seconds(5)));
  EXPECT_EQ(gallery.connectionsAccepted(), 5u);
}

}  // namespace
}  // namespace lumbrin
