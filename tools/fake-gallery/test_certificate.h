#pragma once
// The fake service's TLS certificate, made at start.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>

namespace lumbrin::fake {

struct X509Deleter {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// A self-signed certificate that can also serve as its own trust anchor, valid
// for 127.0.0.1 and localhost.
[[nodiscard]] bool MakeCertificate(X509Ptr& certOut, PkeyPtr& keyOut);

// Writes `cert` as PEM to `path`.
[[nodiscard]] bool WritePem(X509* cert, const std::filesystem::path& path);

}  // namespace lumbrin::fake
