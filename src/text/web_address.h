#pragma once
// The one reader of web addresses in the tree, over libcurl's URL parser, so
// that the service's base address, a thumbnail's host and the host a cookie
// goes to are all read by the rules the request itself is sent by.
//
// Hosts are lower-cased (ASCII letters) and come as curl normalises them
// (percent-escapes decoded, "0x7f.1" read as 127.0.0.1). An IPv6 literal
// keeps its brackets ("[::1]"): that is its form inside an address, and the
// only form in which a host joined with ":port" stays unambiguous. Code that
// compares a host with a store which may hold it bare strips them there.
//
// Pure; callable from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace lumbrin {

class WebAddress {
public:
  // `text` as an absolute address with a scheme; empty when curl cannot read
  // it, when it holds a zero byte, or when its authority ends in ":" with no
  // port after it. Any scheme is read: callers that fetch check isWeb().
  [[nodiscard]] static std::optional<WebAddress> Parse(std::string_view text);

  [[nodiscard]] const std::string& scheme() const { return scheme_; }  // lower case
  [[nodiscard]] const std::string& host() const { return host_; }      // may be empty ("file:///x")
  [[nodiscard]] std::optional<int> port() const { return port_; }      // as written, 0 included
  [[nodiscard]] bool hasUserInfo() const { return hasUserInfo_; }
  [[nodiscard]] const std::string& path() const { return path_; }  // "/" when none was written
  [[nodiscard]] bool hasQuery() const { return hasQuery_; }
  [[nodiscard]] bool hasFragment() const { return hasFragment_; }

  // http or https, with a host.
  [[nodiscard]] bool isWeb() const { return (scheme_ == "http" || scheme_ == "https") && !host_.empty(); }
  [[nodiscard]] bool isHttps() const { return scheme_ == "https"; }
  // The host without the brackets of an IPv6 literal.
  [[nodiscard]] std::string_view bareHost() const;

private:
  WebAddress() = default;

  std::string scheme_;
  std::string host_;
  std::optional<int> port_;
  bool hasUserInfo_ = false;
  std::string path_;
  bool hasQuery_ = false;
  bool hasFragment_ = false;
};

}  // namespace lumbrin
