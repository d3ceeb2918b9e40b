// The fake service's sample data: the pictures it generates from its seed,
// and the digests its day pages state.

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "fake_impl.h"

namespace lumbrin::fake {

// Builds the picture list, from the explicit pictures if any are set, and otherwise from per-day
// counts. A second pass then indexes the result by day and by id and fills in missing content
// types and thumbnails. It runs for explicit pictures too.
void FakeGallery::Impl::generatePictures() {
  if (!options.explicitPictures.empty()) {
    pictures = options.explicitPictures;
  } else {
    std::vector<int> counts = options.picturesOfDay;
    if (counts.empty())
      counts.assign(static_cast<std::size_t>(std::max(0, options.days)), options.picturesPerDay);
    static const char* const kUnsafe[] = {
        "../x.jpg",    "a/b.jpg", "..\\y.jpg",        "", "ctl\x01\x1f name.jpg",
        "/etc/passwd", "..",      "line\r\nbreak.jpg"};
    // Runs across all days, so numbers in ids and names never restart at a new day.
    std::size_t serial = 0;
    // With the defaults 1000 and 200000 there are 199001 possible sizes. An inverted range gives
    // span 1, so every picture gets minSize.
    const std::uint64_t span = options.maxSize >= options.minSize ? options.maxSize - options.minSize + 1 : 1;
    for (std::size_t d = 0; d < counts.size(); ++d) {
      const std::string day = DayKey(static_cast<int>(d));
      for (int i = 0; i < std::max(0, counts[d]); ++i, ++serial) {
        FakePicture p;
        p.day = day;
        char id[40];
        // "fg", the six-digit serial, then eight hex digits from the low 32 bits of the hash of
        // day plus index. Serial 7 gives "fg000007" followed by those digits.
        std::snprintf(
            id, sizeof id, "fg%06zu%08llx", serial,
            static_cast<unsigned long long>(HashText(options.seed, day + std::to_string(i)) & 0xffffffffull));
        p.id = id;
        if (options.idsAsNumbers) {
          // Odd and above 2^62: 19 digits that no double holds.
          const std::uint64_t high =
              (HashText(options.seed, day + std::to_string(i)) >> 2) & ~std::uint64_t{0xFFFFF};
          // Bits 20 to 61 come from the hash and the low 20 bits from serial*2+1. Serial 0 ends in
          // 1 and serial 3 ends in 7.
          p.id = std::to_string((std::uint64_t{1} << 62) | high | ((serial * 2 + 1) & 0xFFFFF));
        }
        char num[16];
        std::snprintf(num, sizeof num, "%04zu", serial);
        // Names cycle through five patterns by serial. Only every fifth picture, serial%5 == 4,
        // ends in ".mp4", which later makes it video/mp4.
        switch (serial % 5) {
          case 0:
            p.fileName = "IMG_" + day + "_" + num + ".jpg";
            break;
          case 1:
            p.fileName = "照片 " + std::string(num) + ".jpg";
            break;
          case 2:
            p.fileName = "\xF0\x9F\x8E\x89party " + std::string(num) + ".jpg";
            break;
          case 3:
            p.fileName = "space name " + std::string(num) + ".jpg";
            break;
          default:
            p.fileName = "视频" + std::string(num) + ".mp4";
            break;
        }
        // Serials 1, 5, 9, … take the unsafe names in order, wrapping after the last. Serials 3,
        // 7, … copy the name of the picture pushed just before them.
        if (options.unsafeNames) {
          if (serial % 4 == 1) {
            p.fileName = kUnsafe[(serial / 4) % std::size(kUnsafe)];
          } else if (serial % 4 == 3 && !pictures.empty()) {
            p.fileName = pictures.back().fileName;  // two ids, one name
          }
        }
        // Hashed with a different seed from the id hash, giving a size in [minSize, minSize + span
        // - 1].
        p.size = options.minSize + HashText(options.seed ^ 0x51ull, p.id) % span;
        pictures.push_back(std::move(p));
      }
    }
  }
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    FakePicture& p = pictures[i];
    // Any picture without a type gets video/mp4 when its name ends in ".mp4", otherwise
    // image/jpeg.
    if (p.contentType.empty()) {
      const bool video = p.fileName.size() >= 4 && p.fileName.compare(p.fileName.size() - 4, 4, ".mp4") == 0;
      p.contentType = video ? "video/mp4" : "image/jpeg";
    }
    if (p.thumbnail.empty()) {
      // Indices of placeholder thumbnails are kept so start() can rewrite them once the server
      // address is known.
      servedThumbnails.push_back(i);
      p.thumbnail =
          "https://thumb.fake-gallery.invalid/" + Hex(p.id) + ".bmp";  // until start() names the server
    }
    // days keeps the order in which days first appear. On a duplicate id, emplace leaves byId
    // pointing at the first picture.
    if (!byDay.count(p.day)) days.push_back(p.day);
    byDay[p.day].push_back(i);
    byId.emplace(p.id, i);
  }
}

// Returns an empty string for files of 64 MiB or more and when OpenSSL fails. Results are cached
// per id, but the lock is not held while hashing, so two callers may both compute it; emplace
// keeps the first.
std::string FakeGallery::Impl::sha1Of(const FakePicture& p) {
  if (p.size >= (std::uint64_t{64} << 20)) return {};
  {
    std::lock_guard lock(mutex);
    if (const auto it = sha1OfId.find(p.id); it != sha1OfId.end()) return it->second;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) return {};
  const std::uint64_t key = contentKey(p.id);
  char buffer[64 * 1024];
  // Feeds the content in 64 KiB chunks, as fill makes it for each offset. A size of 150000 gives
  // chunks of 65536, 65536 and 18928.
  for (std::uint64_t offset = 0; offset < p.size; offset += sizeof buffer) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, p.size - offset));
    fill(key, p, offset, count, buffer);
    EVP_DigestUpdate(context.get(), buffer, count);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
  // A SHA-1 digest of 20 bytes becomes 40 hex characters.
  std::string hex = Hex(std::string_view(reinterpret_cast<const char*>(digest), length));
  std::lock_guard lock(mutex);
  sha1OfId.emplace(p.id, hex);
  return hex;
}

}  // namespace lumbrin::fake
