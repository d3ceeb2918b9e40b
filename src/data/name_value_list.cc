/*
 * Keeps entries in two parallel vectors, names_ and values_, whose i-th elements form one entry;
 * every method that adds or removes changes both, so their lengths stay equal. Entries come in
 * through add, set or addFromFormText. They go out through get, names and values, or as form,
 * header or JSON text built by walking both vectors in order. urlEncode chooses a percent-encoding
 * mode and can convert to UTF-8 first.
 */
#include "data/name_value_list.h"

#include <algorithm>

#include "text/charset.h"
#include "text/local_text.h"
#include "text/percent_encoding.h"

namespace lumbrin {
namespace {

// The UTF-8 form of `text` up to its first zero byte: these texts end there,
// as they always have for entries added as UTF-8 and for encoded values.
std::string Utf8Of(LocalView text) {
  // For a text with no zero byte, find gives npos and substr keeps the whole text.
  return LocalToUtf8(text.substr(0, text.find('\0')));
}

}  // namespace

std::unique_ptr<NameValueList> NameValueList::clone() const {
  return std::make_unique<NameValueList>(*this);
}

void NameValueList::add(LocalView name, LocalView value, bool toUtf8) {
  if (toUtf8) {
    names_.push_back(Utf8Of(name));
    values_.push_back(Utf8Of(value));
  } else {
    names_.emplace_back(name);
    values_.emplace_back(value);
  }
}

void NameValueList::addFromFormText(LocalView text, bool toUtf8) {
  // Each piece without "=" still adds an entry, with an empty name and an empty value.
  for (const LocalText& piece : SplitLocal(text, "&")) {
    const std::size_t first = FindLocal(piece, "=");
    if (first == LocalView::npos) {
      add({}, {}, toUtf8);
      continue;
    }
    // "=" (0x3D) is never a trail byte of a GB18030 character, so the last
    // byte equal to it is the last "=" character.
    const std::size_t last = piece.rfind('=');
    const LocalView view(piece);
    // Example: the piece "k=a=b" gives name "k" and value "b"; the middle "a" is dropped.
    add(view.substr(0, first), view.substr(last + 1), toUtf8);
  }
}

LocalText NameValueList::get(LocalView name) const {
  // Linear search, so with duplicate names only the first counts. An unknown name gives empty
  // text, the same as an entry whose value is empty.
  const auto it = std::find(names_.begin(), names_.end(), name);
  if (it == names_.end()) return {};
  return values_[static_cast<std::size_t>(it - names_.begin())];
}

void NameValueList::set(LocalView name, LocalView value) {
  const auto it = std::find(names_.begin(), names_.end(), name);
  if (it == names_.end()) {
    // Appends without UTF-8 conversion, keeping name and value as given.
    add(name, value);
    return;
  }
  values_[static_cast<std::size_t>(it - names_.begin())] = LocalText(value);
}

LocalText NameValueList::toFormText(bool encode) const {
  LocalText out;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    out += encode ? urlEncode(names_[i], true) : names_[i];
    out += '=';
    out += encode ? urlEncode(values_[i], true) : values_[i];
    out += '&';
  }
  // Drops the trailing "&"; an empty list gives empty text.
  if (!out.empty()) out.pop_back();
  return out;
}

LocalText NameValueList::toHeaderText(bool encode) const {
  LocalText out;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    out += names_[i];
    out += ": ";
    out += encode ? urlEncode(values_[i], true) : values_[i];
    out += "\r\n";
  }
  if (!out.empty()) out.resize(out.size() - 2);
  return out;
}

std::vector<LocalText> NameValueList::names() const {
  return names_;
}

std::vector<LocalText> NameValueList::values() const {
  return values_;
}

void NameValueList::clear() {
  names_.clear();
  values_.clear();
}

void NameValueList::remove(LocalView name) {
  const auto it = std::find(names_.begin(), names_.end(), name);
  if (it == names_.end()) return;
  // The index is taken before erase, which invalidates the iterator, so that the value at the same
  // position can be removed next.
  const auto index = it - names_.begin();
  names_.erase(it);
  values_.erase(values_.begin() + index);
}

LocalText NameValueList::toJsonText() const {
  LocalText out = "{";
  for (std::size_t i = 0; i < names_.size(); ++i) {
    out += '"';
    out += names_[i];
    out += "\":\"";
    out += escapeQuotes(values_[i]);
    out += "\",";
  }
  // Removes the comma after the last entry; an empty list yields "{}".
  trimAffix(out, ",");
  out += '}';
  return out;
}

LocalText NameValueList::escapeQuotes(LocalView text) const {
  LocalText out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

LocalText NameValueList::trimAffix(LocalText& text, LocalView affix) const {
  if (!affix.empty()) {
    // The end is checked first: ",x," loses both commas, while "," alone is removed once and
    // leaves empty text.
    if (text.ends_with(affix)) text.resize(text.size() - affix.size());
    if (text.starts_with(affix)) text.erase(0, affix.size());
  }
  return text;
}

LocalText urlEncode(LocalView text, bool keepUnreserved, bool utf8First) {
  // With keepUnreserved false, letters and digits are percent-encoded too.
  const PercentMode mode = keepUnreserved ? PercentMode::kFormKeepMarks : PercentMode::kFormAll;
  return utf8First ? PercentEncode(Utf8Of(text), mode) : PercentEncode(text, mode);
}

}  // namespace lumbrin
