#pragma once
// The key under which a file system that ignores letter case or Unicode
// normalisation (exFAT, SMB shares, macOS) sees a name: two names with the
// same key may be one file there, so they must never go to two pictures.
//
// Covered: simple case folding of ASCII, Latin-1 Supplement, Latin
// Extended-A, basic Greek (with final sigma) and Cyrillic (U+0400-U+052F);
// and precomposed letters (Latin, Greek, Cyrillic) whose canonical
// decomposition is one letter plus one of the marks U+0300-U+0308, U+030A,
// U+030C, U+0327, which equal their decomposed spelling. Not covered: full
// folding (ß against "ss", dotted and dotless i), letters carrying two marks
// (ǖ, ấ) or other marks (dot below, ogonek, horn), reordering of several
// marks, compatibility forms (ligatures, full-width letters), other scripts.
// Names these treat as distinct stay distinct, as before.
//
// Pure.

#include <string>
#include <string_view>

namespace lumbrin {

// `utf8` folded and decomposed as described above, as UTF-8. Only ever used
// to compare names, never as a name.
[[nodiscard]] std::string FoldedName(std::string_view utf8);

}  // namespace lumbrin
