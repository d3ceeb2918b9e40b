/*
 * Turns a picture's file name and id from the service into one safe UTF-8 name in the save folder,
 * and keeps the names of one list distinct. SafeFileName replaces separators and control
 * characters, replaces leading dots, falls back to a name made from the id, and cuts over-long
 * names through FitToBound. FileNameRegistry::add tries that name first, then NameWithSuffix with
 * "_" + id, then "_2", "_3" and so on, until the folded name's hash is held for this id.
 */
#include "gallery/file_names.h"

#include <algorithm>

#include "gallery/name_fold.h"
#include "text/charset.h"

namespace lumbrin {
namespace {

constexpr std::size_t kMaxIdBytes = 64;
// An extension longer than this is not worth keeping whole when cutting.
constexpr std::size_t kMaxExtensionBytes = 32;

// UTF-8 continuation bytes have the form 10xxxxxx; every other byte starts a character.
bool IsContinuationByte(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The largest cut at or below `limit` that does not split a UTF-8 character.
std::size_t CharBoundaryAtOrBelow(const std::string& text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  while (limit > 0 && IsContinuationByte(static_cast<unsigned char>(text[limit]))) --limit;
  return limit;
}

std::size_t ExtensionStart(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  // For "photo.jpeg" the extension is ".jpeg". A dot at 0 (".bashrc"), or an extension over 32
  // bytes with its dot, counts as none, so the whole name is the stem.
  if (dot == std::string::npos || dot == 0 || name.size() - dot > kMaxExtensionBytes) return name.size();
  return dot;
}

// Cuts the stem so that stem + extension fits the bound.
std::string FitToBound(const std::string& name) {
  if (name.size() <= kMaxFileNameBytes) return name;
  const std::size_t extStart = ExtensionStart(name);
  const std::string extension = name.substr(extStart);
  // The extension is at most 32 bytes, so room is at least 168 and cannot wrap.
  const std::size_t room = kMaxFileNameBytes - extension.size();
  // The boundary is searched in the stem alone, so the cut never reaches into the extension.
  return name.substr(0, CharBoundaryAtOrBelow(name.substr(0, extStart), room)) + extension;
}

}  // namespace

std::string NameWithSuffix(const std::string& name, const std::string& suffix) {
  const std::size_t extStart = ExtensionStart(name);
  const std::string extension = name.substr(extStart);
  std::string stem = name.substr(0, extStart);
  const std::size_t fixed = suffix.size() + extension.size();
  if (stem.size() + fixed > kMaxFileNameBytes) {
    // For a 195-byte stem, "_ab" and ".jpg", fixed is 7 and the total 202, so the stem is cut to
    // 193 bytes or less. When fixed alone reaches the bound, the stem becomes empty.
    stem.resize(CharBoundaryAtOrBelow(stem, kMaxFileNameBytes > fixed ? kMaxFileNameBytes - fixed : 0));
  }
  return stem + suffix + extension;
}

std::string SafeIdText(LocalView id) {
  std::string out;
  for (const char c : LocalToUtf8(id)) {
    // Each byte of the UTF-8 form gives one output byte, so a three-byte character becomes "___"
    // and counts three towards the 64.
    if (out.size() == kMaxIdBytes) break;
    const bool plain =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(plain ? c : '_');
  }
  return out;
}

std::string SafeFileName(LocalView fileName, LocalView id) {
  const std::string utf8 = LocalToUtf8(fileName);
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    // C0 controls, DEL and both path separators each become "_".
    if (byte < 0x20 || byte == 0x7F || byte == '/' || byte == '\\') {
      out.push_back('_');
    } else if (byte == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
      out.push_back('_');  // C1 control character
      ++i;
    } else {
      out.push_back(utf8[i]);
    }
  }
  // all_of is true for an empty string, so an empty name, "." and ".." all take the id-based name.
  if (std::all_of(out.begin(), out.end(), [](char c) { return c == '.'; })) {
    const std::string safeId = SafeIdText(id);
    return safeId.empty() ? std::string("picture") : "picture_" + safeId;
  }
  // A leading dot would hide the file (and could meet the temporary names).
  for (char& c : out) {
    if (c != '.') break;
    c = '_';
  }
  return FitToBound(out);
}

std::string FileNameRegistry::add(LocalView id, LocalView fileName) {
  std::string base = SafeFileName(fileName, id);
  const std::uint32_t number = (ids_ != nullptr ? *ids_ : ownIds_).intern(id).first;
  const auto claim = [&](const std::string& name) {
    // The claim holds when the number now stored for the folded name's hash is this id's number,
    // so adding the same id and name again returns the same name.
    return idOfName_.tryEmplace(HashText(FoldedName(name)), number).first == number;
  };
  if (claim(base)) return base;
  const std::string idSuffix = "_" + SafeIdText(id);
  std::string candidate = NameWithSuffix(base, idSuffix);
  // Numbering starts at 2, so the first numbered name is stem + "_" + id + "_2".
  for (int k = 2; !claim(candidate); ++k)
    candidate = NameWithSuffix(base, idSuffix + "_" + std::to_string(k));
  return candidate;
}

}  // namespace lumbrin
