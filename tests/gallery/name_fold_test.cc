// Names a file system that ignores letter case or Unicode normalisation
// (exFAT, SMB shares, macOS) holds as one file.

#include "gallery/name_fold.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gallery/file_names.h"
#include "text/charset.h"

namespace lumbrin {
namespace {

TEST(FoldedName, OneKeyForNamesACaseOrNormalisationBlindFileSystemHoldsAsOne) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"IMG.JPG", "img.jpg", true},
      {"A-Z_[at]@`{}~.JPG", "a-z_[AT]@`{}~.jpg", true},  // only letters fold
      {"A-Z_[at]@`{}~.JPG", "a-z_{at}@`[]~.jpg", false},
      {"\u00e9.jpg", "e\u0301.jpg", true},                   // é precomposed and decomposed
      {"\u00c9T\u00c9.jpg", "e\u0301te\u0301.JPG", true},    // ÉTÉ against été, decomposed
      {"\u00c7a\u0308", "c\u0327\u00e4", true},              // Ça(diaeresis) against ç(cedilla)ä
      {"\u0141\u00d3D\u0179", "\u0142\u00f3d\u017a", true},  // ŁÓDŹ, łódź: Latin Extended-A
      {"\u017dLU\u0164OU\u010cK\u00dd", "z\u030clut\u030couc\u030cky\u0301", true},  // ŽLUŤOUČKÝ, decomposed
      {"\u017elu\u0165ou\u010dk\u00fd", "\u017elu\u0165ou\u0161k\u00fd", false},     // č is no š
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2", true},  // ΟΔΟΣ, οδος with final sigma
      {"\u0386\u03b8\u03b7\u03bd\u03b1", "\u03b1\u0301\u03b8\u03b7\u03bd\u03b1",
       true},                                                                // Άθηνα, tonos decomposed
      {"\u0401\u041b\u041a\u0410", "\u0435\u0308\u043b\u043a\u0430", true},  // ЁЛКА, ёлка decomposed
      {"\u0419", "\u0438\u0306", true},                                      // Й, и + breve
      {"\u00ff", "\u0178", true},                                            // ÿ, Ÿ
      {"a.jpg", "\u00e1.jpg", false},
      {"stra\u00dfe", "strasse", false},          // full folding is not done
      {"STRA\u1e9eE", "stra\u00dfe", true},       // capital sharp s folds to sharp s
      {"\u01d5", "u\u0308\u0304", true},          // Ǖ, two marks, against u + diaeresis + macron
      {"\u1ea4", "a\u0302\u0301", true},          // Ấ, two marks
      {"\u1ec7", "E\u0323\u0302", true},          // ệ against Ẹ + circumflex
      {"a\u0302\u0323", "a\u0323\u0302", true},   // marks of different classes in either order
      {"a\u0301\u0300", "a\u0300\u0301", false},  // of one class the order counts
      {"\u0130", "i\u0307", true},                // İ is I with a dot above
      {"\u0130", "i", false},
      {"\ufb01", "fi", false},             // a ligature is no compatibility fold
      {"\u212b", "\u00e5", true},          // Ångström sign, å
      {"\uac00", "\u1100\u1161", true},    // Hangul syllable and its jamo
      {"a\xff.jpg", "a\ufffd.jpg", true},  // a byte that is no UTF-8
      {"I", "\u0131", false},              // dotless i is no pair of I
      {"\u4e2d\u6587.jpg", "\u4e2d\u6587.JPG", true},
      {"\u4e2d.jpg", "\u6587.jpg", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FoldedName(c.a) == FoldedName(c.b), c.same) << c.a << " / " << c.b;
  }
}

// Most names skip utf8proc's whole mapping; every character must get the
// key the mapping gives it, alone and between others (where a mark could
// reorder or a letter compose).
TEST(FoldedName, EveryCharacterGetsTheKeyOfTheWholeMapping) {
  const auto utf8Of = [](char32_t c) {
    std::string out;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
  };
  int differing = 0;
  // All of the first plane (surrogates too, which are no UTF-8), then a
  // sample of the others.
  for (char32_t c = 1; c <= 0x10FFFF && differing < 10; c += c < 0x10000 ? 1 : 7) {
    for (const std::string& name :
         {utf8Of(c), "A" + utf8Of(c) + "\u0301b", "\u00e9" + utf8Of(c) + "\u0323"}) {
      if (FoldedName(name) != FoldedNameByMapping(name)) {
        ++differing;
        ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c);
      }
    }
  }
  for (const char* bytes : {"a\xff", "\xe4\xb8", "\xc0\xaf", "\xed\xa0\x80x", "\xf4\x90\x80\x80"})
    EXPECT_EQ(FoldedName(bytes), FoldedNameByMapping(bytes)) << bytes;
}

TEST(FileNameRegistry, NamesOneFileOnSomeFileSystemsGoToOnePictureOnly) {
  const auto names = [] {
    FileNameRegistry registry;
    std::vector<std::string> out;
    for (const auto& [id, name] :
         std::vector<std::pair<const char*, const char*>>{{"1", "IMG.JPG"},
                                                          {"2", "img.jpg"},
                                                          {"3", "\u00e9t\u00e9.jpg"},
                                                          {"4", "e\u0301te\u0301.jpg"},
                                                          {"5", "Img_2.jpg"},
                                                          {"1", "IMG.JPG"}}) {
      out.push_back(registry.add(id, Utf8ToLocal(name)));
    }
    return out;
  };
  const std::vector<std::string> expected = {
      "IMG.JPG", "img_2.jpg", "\u00e9t\u00e9.jpg", "e\u0301te\u0301_4.jpg", "Img_2_5.jpg", "IMG.JPG"};
  EXPECT_EQ(names(), expected) << "the first keeps its name as given, later ones get their id";
  EXPECT_EQ(names(), expected) << "and every run names alike";
}

}  // namespace
}  // namespace lumbrin
