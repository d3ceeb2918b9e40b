#pragma once
// Small helpers of the fake service: seeded hashing for reproducible sample
// data, hex, JSON string literals, cookie pairs, numbers and day keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/json_text.h"

namespace lumbrin::fake {

using lumbrin::JsonString;

[[nodiscard]] std::uint64_t SplitMix(std::uint64_t x);
[[nodiscard]] std::uint64_t HashText(std::uint64_t seed, std::string_view text);
[[nodiscard]] std::string Hex(std::string_view bytes);
[[nodiscard]] std::optional<std::string> Unhex(std::string_view hex);
// The non-empty "name=value" pieces of a Cookie header, trimmed.
[[nodiscard]] std::vector<std::string> CookiePairs(std::string_view text);
// `text` as a whole decimal number clamped to [lo, hi]; `fallback` when it is none.
[[nodiscard]] long ParseLong(const std::string& text, long fallback, long lo, long hi);
// The day key `offset` days after 2021-03-01.
[[nodiscard]] std::string DayKey(int offset);
// `body` in a Content-Encoding: "gzip", "deflate" (zlib format) or
// "raw-deflate"; any other name leaves it as it is.
[[nodiscard]] std::string EncodeBody(std::string body, const std::string& encoding);

}  // namespace lumbrin::fake
