#pragma once
// Digests of a file computed while its bytes stream by, so checking a
// download costs no second read.
//
// Used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace lumbrin {

class StreamDigest {
public:
  StreamDigest();
  ~StreamDigest();
  StreamDigest(const StreamDigest&) = delete;
  StreamDigest& operator=(const StreamDigest&) = delete;

  void update(const std::uint8_t* data, std::size_t size);
  // Lower-case hex digests of every byte given so far; call once, at the end.
  // Empty when the digest could not be computed.
  [[nodiscard]] std::string sha256Hex();
  [[nodiscard]] std::string sha1Hex();

private:
  struct Contexts;
  // The calling thread's contexts left by its last digest, for its next.
  static std::unique_ptr<Contexts>& Spare();
  std::unique_ptr<Contexts> contexts_;
  bool finished_ = false;
  std::string sha256_;
  std::string sha1_;
  void finish();
};

// `text` in lower case when it is 40 hex digits (a SHA-1 as a service may
// state it); empty otherwise.
[[nodiscard]] std::string NormalisedSha1(const std::string& text);

}  // namespace lumbrin
