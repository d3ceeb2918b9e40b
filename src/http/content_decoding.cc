/*
 * Picks a decoder from an answer's Content-Encoding header lines and inflates the body through
 * zlib as it arrives. ForHeaders gathers the codings other than identity from every such line; a
 * single gzip, x-gzip or deflate gets an InflateDecoder, and anything else gets a refusal text.
 * The decoder opens its stream on the first feed and hands each decoded chunk to the output
 * callback; finish tells whether the stream reached its end.
 */
#include "http/content_decoding.h"

#include <zlib.h>

#include <vector>

#include "base/ascii.h"
#include "text/local_text.h"

namespace lumbrin {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// One zlib inflate stream over a gzip, zlib or raw deflate body.
class InflateDecoder final : public ContentDecoder {
public:
  enum class Format { Gzip, Deflate };

  InflateDecoder(Format format, std::string name) : format_(format) { name_ = std::move(name); }
  ~InflateDecoder() override {
    if (open_) inflateEnd(&stream_);
  }
  InflateDecoder(const InflateDecoder&) = delete;
  InflateDecoder& operator=(const InflateDecoder&) = delete;

  bool feed(const std::uint8_t* data, std::size_t size, const Output& out) override {
    if (!open_) {
      // "deflate" means the zlib format, yet many servers send raw deflate
      // data under that name: the first two bytes tell them apart.
      if (format_ == Format::Deflate) {
        pending_.insert(pending_.end(), data, data + size);
        if (pending_.size() < 2) return true;
        // A zlib header has method 8 in the low nibble of its first byte, and its first two bytes
        // read big-endian are a multiple of 31: 0x78 0x9C gives 30876 = 31 × 996.
        const unsigned header = (unsigned{pending_[0]} << 8) | pending_[1];
        const bool zlibFormat = (pending_[0] & 0x0F) == 8 && header % 31 == 0;
        if (!open(zlibFormat ? MAX_WBITS : -MAX_WBITS)) return false;
        std::vector<std::uint8_t> first;
        first.swap(pending_);
        return inflateAll(first.data(), first.size(), out);
      }
      // 16 + MAX_WBITS makes zlib accept only a gzip header.
      if (!open(16 + MAX_WBITS)) return false;
    }
    return inflateAll(data, size, out);
  }

  bool finish() override {
    if (ended_) return true;
    // Without Z_STREAM_END the body stopped early; a body never fed ends here too.
    error_ = "the answer's " + name_ + " data is cut short";
    return false;
  }

private:
  bool open(int windowBits) {
    stream_ = z_stream{};
    if (inflateInit2(&stream_, windowBits) != Z_OK) {
      error_ = "cannot decode the answer (out of memory)";
      return false;
    }
    open_ = true;
    return true;
  }

  bool inflateAll(const std::uint8_t* data, std::size_t size, const Output& out) {
    std::uint8_t buffer[kChunk];
    while (size > 0) {
      if (ended_) {
        // gzip allows members one after another; anything else after the
        // end is not part of the body's data.
        if (format_ != Format::Gzip) return broken();
        // inflateReset keeps the window bits, so the next gzip member is read the same way.
        if (inflateReset(&stream_) != Z_OK) return broken();
        ended_ = false;
      }
      // avail_in is a uInt; at most 2^30 bytes per round keeps the count in range.
      const auto take = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
      stream_.next_in = const_cast<Bytef*>(data);
      stream_.avail_in = take;
      int result = Z_OK;
      do {
        stream_.next_out = buffer;
        stream_.avail_out = sizeof buffer;
        result = inflate(&stream_, Z_NO_FLUSH);
        // Z_BUF_ERROR only means this call made no progress; any other code besides Z_OK and
        // Z_STREAM_END ends the decoding.
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) return broken();
        const std::size_t produced = sizeof buffer - stream_.avail_out;
        if (produced > 0 && !out(buffer, produced)) return false;
        if (result == Z_STREAM_END) {
          ended_ = true;
          break;
        }
        if (result == Z_BUF_ERROR && produced == 0) break;  // wants more input
      } while (stream_.avail_in > 0 || stream_.avail_out == 0);
      // After a member's end, the bytes not yet consumed stay in size for the next pass, which
      // starts a new gzip member or refuses them.
      const std::size_t used = take - stream_.avail_in;
      data += used;
      size -= used;
      if (!ended_ && used == 0) return broken();  // no progress: cannot happen with sound data
    }
    return true;
  }

  bool broken() {
    error_ = "the answer's " + name_ + " data is broken";
    return false;
  }

  Format format_;
  z_stream stream_{};
  bool open_ = false;
  bool ended_ = false;
  std::vector<std::uint8_t> pending_;
};

std::string LowerTrimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

}  // namespace

std::unique_ptr<ContentDecoder> ContentDecoder::ForHeaders(LocalView headers, std::string& refusal) {
  refusal.clear();
  constexpr std::string_view kName = "content-encoding:";
  // Without the header name the body passes through undecoded: nullptr with an empty refusal.
  if (!ContainsIgnoringAsciiCase(headers, kName)) return nullptr;
  std::vector<std::string> codings;
  std::string named;
  for (const LocalText& line : SplitLocal(headers, "\r\n")) {
    if (!StartsWithIgnoringAsciiCase(line, kName)) continue;
    const std::string_view value = std::string_view(line).substr(kName.size());
    if (!named.empty()) named += ", ";
    named += LowerTrimmed(value);
    for (const LocalText& piece : SplitLocal(value, ",")) {
      std::string coding = LowerTrimmed(piece);
      if (!coding.empty() && coding != "identity") codings.push_back(std::move(coding));
    }
  }
  if (codings.empty()) return nullptr;
  // Only a single coding is decoded; gzip stacked with deflate is refused.
  if (codings.size() == 1 && (codings[0] == "gzip" || codings[0] == "x-gzip")) {
    return std::make_unique<InflateDecoder>(InflateDecoder::Format::Gzip, codings[0]);
  }
  if (codings.size() == 1 && codings[0] == "deflate") {
    return std::make_unique<InflateDecoder>(InflateDecoder::Format::Deflate, codings[0]);
  }
  // The server's text, bounded and printable, for a message.
  std::string shown;
  for (const char c : named) {
    // At most 64 printable ASCII characters go into the message.
    if (shown.size() == 64) break;
    if (c >= 0x20 && c < 0x7F) shown.push_back(c);
  }
  refusal = "cannot decode the answer's content encoding \"" + shown + "\"";
  return nullptr;
}

}  // namespace lumbrin
