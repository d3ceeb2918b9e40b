/*
 * Parses an absolute address once with libcurl's URL handle and copies out the parts WebAddress
 * keeps. Parse refuses zero bytes and an empty port before curl sees the text, then reads each
 * part through Part, which owns and frees the string curl returns; scheme and host are
 * lower-cased, and the port must be a whole decimal number.
 */
#include "text/web_address.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "base/ascii.h"

namespace lumbrin {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlTextDeleter {
  void operator()(char* text) const noexcept { curl_free(text); }
};

// The part, or nothing when the address has none.
std::optional<std::string> Part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  // Any error code from curl_url_get, not only a missing part, reads as absence.
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  const std::unique_ptr<char, CurlTextDeleter> owned(raw);
  return std::string(raw);
}

// curl takes "host:" as a host without port; an address written so is a
// typing slip we do not guess at.
bool EndsAuthorityWithEmptyPort(std::string_view text) {
  const std::size_t slashes = text.find("://");
  if (slashes == std::string_view::npos) return false;
  const std::size_t start = slashes + 3;
  const std::size_t end = text.find_first_of("/?#", start);
  const std::string_view authority = text.substr(start, end == std::string_view::npos ? end : end - start);
  return !authority.empty() && authority.back() == ':';
}

}  // namespace

std::optional<WebAddress> WebAddress::Parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || EndsAuthorityWithEmptyPort(text)) return std::nullopt;
  const UrlHandle url(curl_url());
  // curl needs a zero-terminated string, hence the copy; zero bytes were already refused, so
  // nothing is cut short.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  WebAddress address;
  address.scheme_ = Part(url.get(), CURLUPART_SCHEME).value_or(std::string());
  address.host_ = Part(url.get(), CURLUPART_HOST).value_or(std::string());
  for (char& c : address.scheme_) c = AsciiLower(c);
  for (char& c : address.host_) c = AsciiLower(c);
  if (const auto port = Part(url.get(), CURLUPART_PORT)) {
    int number = 0;
    const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
    // A port that does not fit an int or has trailing characters makes the whole parse fail.
    if (error != std::errc() || end != port->data() + port->size()) return std::nullopt;
    address.port_ = number;
  }
  address.hasUserInfo_ = Part(url.get(), CURLUPART_USER).has_value() ||
                         Part(url.get(), CURLUPART_PASSWORD).has_value() ||
                         Part(url.get(), CURLUPART_OPTIONS).has_value();
  address.path_ = Part(url.get(), CURLUPART_PATH).value_or("/");
  address.hasQuery_ = Part(url.get(), CURLUPART_QUERY).has_value();
  address.hasFragment_ = Part(url.get(), CURLUPART_FRAGMENT).has_value();
  return address;
}

std::string_view WebAddress::bareHost() const {
  std::string_view host = host_;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace lumbrin
