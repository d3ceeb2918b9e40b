#pragma once
// The key under which a file system that ignores letter case or Unicode
// normalisation (exFAT, SMB shares, macOS) sees a name: two names with the
// same key may be one file there, so they must never go to two pictures.
//
// The key is the canonical decomposition (NFD, marks in canonical order) of
// the name's simple case folding, from utf8proc's Unicode tables. Simple,
// one-to-one folding is what those file systems apply: "ß" and "ẞ" are one
// name there, "ß" and "ss" are two, as are "I" and dotless "ı". Compatibility
// forms (ligatures, full-width letters) stay distinct. Bytes that are not
// UTF-8 count as U+FFFD.
//
// Pure.

#include <string>
#include <string_view>

namespace lumbrin {

// The key of `utf8` as described above, as UTF-8. Only ever used to compare
// names, never as a name.
[[nodiscard]] std::string FoldedName(std::string_view utf8);

// The same key, always through utf8proc's mappings of the whole name, which
// FoldedName skips for names whose characters are their own keys. For tests.
[[nodiscard]] std::string FoldedNameByMapping(std::string_view utf8);

}  // namespace lumbrin
