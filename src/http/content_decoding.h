#pragma once
// Undoes the Content-Encoding a server put on a response body (gzip,
// deflate), whether or not the request asked for one: the request's headers
// stay as the caller gave them, so no Accept-Encoding goes out, and a server
// is free to send either. Only the bodies of 2xx answers are decoded. Internal to lumbrin_http; used on the
// requesting thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/text.h"

namespace lumbrin {

class ContentDecoder {
public:
  // Receives decoded bytes; false stops the decoding (the receiver refused).
  using Output = std::function<bool(const std::uint8_t* data, std::size_t size)>;

  // The decoder for the Content-Encoding of `headers` (a response's header
  // lines). Null with `refusal` empty when the body is sent as it is (no
  // header, or "identity"); null with `refusal` set when it cannot be decoded
  // (an encoding other than gzip or deflate, or several of them).
  [[nodiscard]] static std::unique_ptr<ContentDecoder> ForHeaders(LocalView headers, std::string& refusal);

  virtual ~ContentDecoder() = default;
  // Decodes the next encoded bytes. False when the data is broken or `out`
  // refused; error() says which (empty when `out` refused).
  [[nodiscard]] virtual bool feed(const std::uint8_t* data, std::size_t size, const Output& out) = 0;
  // After the last byte: true when the encoded data ended where it should.
  [[nodiscard]] virtual bool finish() = 0;
  [[nodiscard]] const std::string& error() const { return error_; }
  // The encoding as the server named it.
  [[nodiscard]] const std::string& name() const { return name_; }

protected:
  std::string error_;
  std::string name_;
};

}  // namespace lumbrin
