#include "gallery/digest.h"

#include <openssl/evp.h>

namespace lumbrin {

struct StreamDigest::Contexts {
  struct Free {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> sha256{EVP_MD_CTX_new()};
  std::unique_ptr<EVP_MD_CTX, Free> sha1{EVP_MD_CTX_new()};
  bool ok = false;
};

namespace {

std::string Hex(const unsigned char* data, unsigned int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

std::string Final(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context, digest, &size) != 1) return {};
  return Hex(digest, size);
}

// The algorithms, fetched from the provider once per process: initialising
// with EVP_sha256() looks the implementation up again on every file. Never
// freed (a picture thread may still hash while the process exits); null when
// the fetch failed, and then every digest reports failure.
const EVP_MD* Sha256() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

const EVP_MD* Sha1() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

}  // namespace

std::unique_ptr<StreamDigest::Contexts>& StreamDigest::Spare() {
  // Making and freeing the contexts for every file cost as much as hashing
  // a small one; a thread's next digest starts them anew instead.
  thread_local std::unique_ptr<Contexts> spare;
  return spare;
}

StreamDigest::StreamDigest() : contexts_(Spare() ? std::move(Spare()) : std::make_unique<Contexts>()) {
  contexts_->ok = contexts_->sha256 && contexts_->sha1 && Sha256() != nullptr && Sha1() != nullptr &&
                  EVP_DigestInit_ex2(contexts_->sha256.get(), Sha256(), nullptr) == 1 &&
                  EVP_DigestInit_ex2(contexts_->sha1.get(), Sha1(), nullptr) == 1;
}

StreamDigest::~StreamDigest() {
  std::unique_ptr<Contexts>& spare = Spare();
  if (!spare && contexts_ && contexts_->sha256 && contexts_->sha1) spare = std::move(contexts_);
}

void StreamDigest::update(const std::uint8_t* data, std::size_t size) {
  if (!contexts_->ok || finished_) return;
  contexts_->ok = EVP_DigestUpdate(contexts_->sha256.get(), data, size) == 1 &&
                  EVP_DigestUpdate(contexts_->sha1.get(), data, size) == 1;
}

void StreamDigest::finish() {
  if (finished_) return;
  finished_ = true;
  if (!contexts_->ok) return;
  sha256_ = Final(contexts_->sha256.get());
  sha1_ = Final(contexts_->sha1.get());
}

std::string StreamDigest::sha256Hex() {
  finish();
  return sha256_;
}

std::string StreamDigest::sha1Hex() {
  finish();
  return sha1_;
}

std::string NormalisedSha1(const std::string& text) {
  if (text.size() != 40) return {};
  std::string out;
  out.reserve(40);
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      out.push_back(c);
    } else if (c >= 'a' && c <= 'f') {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'F') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      return {};
    }
  }
  return out;
}

}  // namespace lumbrin
