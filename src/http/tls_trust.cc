#include "http/tls_trust.h"

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

namespace lumbrin {
namespace {

constexpr std::uintmax_t kMaxTrustFileBytes = std::uintmax_t{16} << 20;

}  // namespace

std::string TrustBundle(const std::string& caFile) {
  struct Entry {
    std::string path;
    std::int64_t mtime = 0;
    std::int64_t size = -1;
    std::string bundle;
  };
  static std::mutex mutex;
  static std::vector<Entry> cache;

  auto readFile = [](const std::string& path, std::string& out) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > kMaxTrustFileBytes) {
      return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
  };

  struct stat st {};
  if (::stat(caFile.c_str(), &st) != 0) return {};
  std::lock_guard lock(mutex);
  for (const auto& e : cache)
    if (e.path == caFile && e.mtime == st.st_mtime && e.size == st.st_size) return e.bundle;

  std::string systemBundle;
  {
    EasyPtr probe(curl_easy_init());
    char* defaultCa = nullptr;
    if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &defaultCa) == CURLE_OK && defaultCa != nullptr)
      (void)readFile(defaultCa, systemBundle);
  }
  std::string extra;
  if (!readFile(caFile, extra)) return {};
  Entry entry{caFile, static_cast<std::int64_t>(st.st_mtime), static_cast<std::int64_t>(st.st_size),
              systemBundle + "\n" + extra + "\n"};
  if (cache.size() >= 8) cache.erase(cache.begin());
  cache.push_back(std::move(entry));
  return cache.back().bundle;
}

void SetTlsOptions(CURL* easy, const TlsSettings& tls, std::string& trust) {
  // Certificates are verified against the system store unless the caller
  // opts out explicitly; an extra CA file adds trust, it replaces nothing.
  if (tls.insecure) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!tls.caFile.empty()) {
      trust = TrustBundle(tls.caFile);
      if (!trust.empty()) {
        curl_blob blob{trust.data(), trust.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
      }
    }
  }
}

}  // namespace lumbrin
