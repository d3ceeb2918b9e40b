#include "test_certificate.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <random>

namespace lumbrin::fake {
namespace {

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here, which lets the "hash" subject key identifier
  // use its public key. The key must therefore be set before this runs.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the built extension is freed here on both outcomes.
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

bool MakeCertificate(X509Ptr& certOut, PkeyPtr& keyOut) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) return false;
  // The value 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  std::random_device rd;
  // Masked to 31 bits so the serial is positive and fits in a long.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(rd() & 0x7fffffff));
  // Valid from a day ago until a week ahead, so small clock differences do not reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Lumbrin fake gallery"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  // Issuer equal to subject makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash") ||
      !AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1")) {
    return false;
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return false;
  // The outputs change only here. Earlier failures leave them as they were and free the partial
  // objects.
  certOut = std::move(cert);
  keyOut = std::move(key);
  return true;
}

bool WritePem(X509* cert, const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = PEM_write_X509(f, cert) == 1;
  // fclose is checked too, since buffered writes can fail only when the file is closed.
  return std::fclose(f) == 0 && ok;
}

}  // namespace lumbrin::fake
