#include "http/tls_trust.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <system_error>
#include <vector>

namespace lumbrin {
namespace {

constexpr std::intmax_t kMaxTrustFileBytes = std::intmax_t{16} << 20;

struct StoreDeleter {
  void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
using StorePtr = std::shared_ptr<X509_STORE>;

// libcurl's default CA file and folder, plus the extra file; null when the
// extra file holds no certificate.
StorePtr BuildStore(const std::string& caFile) {
  StorePtr store(X509_STORE_new(), StoreDeleter{});
  if (!store) return nullptr;
  EasyPtr probe(curl_easy_init());
  char* defaultFile = nullptr;
  char* defaultFolder = nullptr;
  if (probe) {
    (void)curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &defaultFile);
    (void)curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &defaultFolder);
  }
  if (defaultFile != nullptr) (void)X509_STORE_load_file(store.get(), defaultFile);
  if (defaultFolder != nullptr) (void)X509_STORE_load_path(store.get(), defaultFolder);
  if (X509_STORE_load_file(store.get(), caFile.c_str()) != 1) return nullptr;
  return store;
}

// How long a file looked at stays trusted as it was: every request asks,
// and a stat per request was a few percent of an HTTPS run's time.
constexpr auto kRecheckAfter = std::chrono::seconds(1);

// One version of a CA file's trust. The store is built on a thread of its
// own and first needed by the SSL_CTX callback, after the TCP connection is
// up: parsing the system bundle (about 20 ms) then overlaps the connect of
// the first request instead of going before it.
struct Trust {
  std::shared_future<StorePtr> store;
};

// Whether `caFile` holds a certificate OpenSSL can load (the extra file
// alone, which is small: the system bundle is only loaded by BuildStore).
bool HoldsCertificate(const std::string& caFile) {
  const StorePtr probe(X509_STORE_new(), StoreDeleter{});
  return probe && X509_STORE_load_file(probe.get(), caFile.c_str()) == 1;
}

std::shared_ptr<Trust> BuildLater(const std::string& caFile) {
  auto trust = std::make_shared<Trust>();
  try {
    trust->store = std::async(std::launch::async, BuildStore, caFile).share();
  } catch (const std::system_error&) {  // no thread: built on first use
    trust->store = std::async(std::launch::deferred, BuildStore, caFile).share();
  }
  return trust;
}

// The trust of `caFile`, built again when the file changes (seen within
// kRecheckAfter); null when the file is missing, not a regular file, too
// big or holds no certificate.
std::shared_ptr<Trust> TrustFor(const std::string& caFile) {
  struct Entry {
    std::string path;
    std::int64_t mtime = 0;
    std::int64_t size = -1;
    std::chrono::steady_clock::time_point checked;
    std::shared_ptr<Trust> trust;
  };
  static std::mutex mutex;
  static std::vector<Entry> cache;

  if (caFile.empty()) return nullptr;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex);
    for (const auto& e : cache)
      if (e.path == caFile && now - e.checked < kRecheckAfter) return e.trust;
  }
  struct stat st {};
  if (::stat(caFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxTrustFileBytes)
    return nullptr;
  std::lock_guard lock(mutex);
  std::erase_if(cache, [&](const Entry& e) {
    return e.path == caFile && (e.mtime != st.st_mtime || e.size != st.st_size);
  });
  for (auto& e : cache) {
    if (e.path == caFile) {
      e.checked = now;
      return e.trust;
    }
  }
  if (!HoldsCertificate(caFile)) return nullptr;
  std::shared_ptr<Trust> trust = BuildLater(caFile);
  if (cache.size() >= 8) cache.erase(cache.begin());
  cache.push_back(
      {caFile, static_cast<std::int64_t>(st.st_mtime), static_cast<std::int64_t>(st.st_size), now, trust});
  return trust;
}

// Called by libcurl on the transfer's thread before each new TLS connection.
// A store that could not be built (no memory) fails the connection rather
// than leave it with the extra file's trust alone.
CURLcode UseStore(CURL*, void* sslContext, void* data) noexcept {
  try {
    const StorePtr& store = static_cast<const Trust*>(data)->store.get();
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), store.get());
    return CURLE_OK;
  } catch (...) {
    return CURLE_SSL_CACERT_BADFILE;
  }
}

}  // namespace

TrustHold TrustOf(const TlsSettings& tls) {
  if (tls.insecure || tls.caFile.empty()) return nullptr;
  return TrustFor(tls.caFile);
}

void SetTlsOptions(CURL* easy, const TlsSettings& tls, const TrustHold& trust) {
  // Certificates are verified against the system store unless the caller
  // opts out explicitly; an extra CA file adds trust, it replaces nothing.
  if (tls.insecure) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    return;
  }
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!trust) return;  // nothing added: the default trust alone decides
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &UseStore) != CURLE_OK) return;
  // libcurl hands the pointer back to UseStore, which only reads through it.
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<void*>(trust.get()));
  curl_easy_setopt(easy, CURLOPT_CAINFO, tls.caFile.c_str());
}

}  // namespace lumbrin
