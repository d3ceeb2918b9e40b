// What the one address reader makes of the addresses callers are handed.

#include "text/web_address.h"

#include <gtest/gtest.h>

#include <string>

namespace lumbrin {
namespace {

TEST(WebAddress, PartsAsTheRequestReadsThem) {
  struct Case {
    std::string text;
    bool read;
    std::string scheme = {}, host = {}, bare = {};
    int port = -1;  // -1: none written
    bool web = false, userInfo = false;
  };
  // Rows with read set to false leave every other field at its default and are only checked for
  // being refused. The accepted rows expect lowercase schemes and hosts, and IPv6 hosts that keep
  // their brackets in host but not in bare. The zone suffix is dropped, the hex and short IPv4
  // forms come out dotted, and the text before "@" counts as user info, not as the host.
  const Case cases[] = {
      {"HTTPS://Thumb.Example.COM/a.jpg?x#y", true, "https", "thumb.example.com", "thumb.example.com", -1,
       true, false},
      {"http://[::1]:8080/", true, "http", "[::1]", "::1", 8080, true, false},
      {"http://[FE80::1%25eth0]/", true, "http", "[fe80::1]", "fe80::1", -1, true, false},
      {"http://0x7f.1/", true, "http", "127.0.0.1", "127.0.0.1", -1, true, false},
      {"https://host:0", true, "https", "host", "host", 0, true, false},
      {"http://127.0.0.1.evil:80@x", true, "http", "x", "x", -1, true, true},
      {"ftp://h/x", true, "ftp", "h", "h", -1, false, false},
      {"file:///etc/passwd", true, "file", "", "", -1, false, false},
      {"https://host:", false},
      {"https://host:/x", false},
      {"https://[::1", false},
      {"https://ho st", false},
      {"javascript:alert(1)", false},
      {"no scheme", false},
      {std::string("http://a\0b/", 11), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = WebAddress::Parse(c.text);
    // ASSERT ends the whole test on a mismatch, so the getters below are never called on an empty
    // optional.
    ASSERT_EQ(address.has_value(), c.read);
    if (!address) continue;
    EXPECT_EQ(address->scheme(), c.scheme);
    EXPECT_EQ(address->host(), c.host);
    EXPECT_EQ(address->bareHost(), c.bare);
    EXPECT_EQ(address->port().value_or(-1), c.port);
    EXPECT_EQ(address->isWeb(), c.web);
    EXPECT_EQ(address->hasUserInfo(), c.userInfo);
  }
  const auto full = WebAddress::Parse("https://h/p/q?x=1#f");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->path(), "/p/q");
  EXPECT_TRUE(full->hasQuery() && full->hasFragment() && full->isHttps());
  // An address with nothing after its host reads its path as "/".
  const auto bare = WebAddress::Parse("http://h");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path(), "/");
  EXPECT_FALSE(bare->hasQuery() || bare->hasFragment() || bare->isHttps());
}

}  // namespace
}  // namespace lumbrin
