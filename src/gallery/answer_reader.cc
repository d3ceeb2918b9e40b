#include "gallery/answer_reader.h"

#include <rapidjson/document.h>

#include <charconv>
#include <string_view>

#include "gallery/digest.h"
#include "gallery/service.h"
#include "text/charset.h"

namespace lumbrin {
namespace {

// Numbers stay their written text. Answers are local text (GB18030), whose
// bytes pass through unchanged: every byte of 0x80 and above belongs to a
// multi-byte character, never to JSON's own syntax. Iterative: no nesting
// depth can exhaust the stack.
constexpr unsigned kParseFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;

using Value = rapidjson::Value;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// As the engine reads an answer: one pair of parentheses around it is dropped.
LocalView InsideParentheses(LocalView text) {
  std::size_t first = 0;
  std::size_t end = text.size();
  while (first < end && IsBlank(text[first])) ++first;
  while (end > first && IsBlank(text[end - 1])) --end;
  if (end - first < 2 || text[first] != '(' || text[end - 1] != ')') return text;
  return text.substr(first + 1, end - first - 2);
}

// Whether the engine reads the text's characters back as the same bytes:
// well-formed GB18030 in the ranges that map to characters (two-byte codes,
// and four-byte codes well inside the BMP and supplementary ranges), and no
// \u escape (the engine makes local text of it, this reader UTF-8).
bool RoundTrips(LocalView text) {
  if (text.find("\\u") != LocalView::npos) return false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char first = byte(i);
    if (first < 0x80) {
      ++i;
    } else if (first >= 0x81 && first <= 0xFE && i + 1 < text.size() &&
               ((byte(i + 1) >= 0x40 && byte(i + 1) <= 0x7E) ||
                (byte(i + 1) >= 0x80 && byte(i + 1) <= 0xFE))) {
      i += 2;
    } else if (((first >= 0x81 && first <= 0x83) || (first >= 0x90 && first <= 0xE2)) &&
               i + 3 < text.size() && byte(i + 1) >= 0x30 && byte(i + 1) <= 0x39 && byte(i + 2) >= 0x81 &&
               byte(i + 2) <= 0xFE && byte(i + 3) >= 0x30 && byte(i + 3) <= 0x39) {
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// A document whose first kilobytes are on the caller's stack: the short
// answers of a picture's download parse without the heap, where the
// default pool took 64 kB for every parse. Longer answers go on in chunks
// from the heap.
class ParsedAnswer {
public:
  using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>,
                                              rapidjson::MemoryPoolAllocator<>>;
  Document& document() { return document_; }

private:
  static constexpr std::size_t kStackBytes = 1024;
  alignas(8) char values_[4096];
  alignas(8) char stack_[kStackBytes];
  rapidjson::MemoryPoolAllocator<> valueAllocator_{values_, sizeof values_};
  rapidjson::MemoryPoolAllocator<> stackAllocator_{stack_, sizeof stack_};
  // Less than the stack buffer, which also holds the pool's own header.
  Document document_{&valueAllocator_, kStackBytes / 2, &stackAllocator_};
};

bool Parse(LocalView text, ParsedAnswer::Document& document) {
  if (!RoundTrips(text)) return false;
  const LocalView inside = InsideParentheses(text);
  document.Parse<kParseFlags>(inside.data(), inside.size());
  return !document.HasParseError();
}

enum class Found { Missing, Value, Unsure };

// The member `name` of `object`: Unsure when it is there more than once
// (the engine takes the last, a reader may take another).
Found Member(const Value& object, std::string_view name, const Value*& value) {
  value = nullptr;
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    if (std::string_view(it->name.GetString(), it->name.GetStringLength()) != name) continue;
    if (value != nullptr) return Found::Unsure;
    value = &it->value;
  }
  return value != nullptr ? Found::Value : Found::Missing;
}

// An integer the engine prints digit for digit: small ones exactly, larger
// ones are kept as their text. "-0" prints as "0" there.
bool PlainInteger(std::string_view text) {
  std::size_t digits = 0;
  for (std::size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    ++digits;
  }
  return digits > 0 && digits <= 20 && text != "-0";
}

// JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool LooksLikeNumber(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (!digits()) return false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

// A string as getText hands it: the engine keeps a stand-in (U+2400) for
// each backslash and gives it back as one, and stops at a zero character.
bool PlainString(std::string_view text) {
  static const LocalText standIn = Utf8ToLocal("\xE2\x90\x80");
  return text.find('\\') == std::string_view::npos && text.find('\0') == std::string_view::npos &&
         text.find(standIn) == std::string_view::npos;
}

// The text getText gives for the member at `path` of `root`; nullopt when
// unsure. Missing and null members are "".
std::optional<LocalText> TextAt(const Value& root, std::string_view path) {
  const Value* at = &root;
  while (true) {
    const std::size_t dot = path.find('.');
    const std::string_view name = path.substr(0, dot);
    if (at->IsNull()) return LocalText();  // reading past null fails: ""
    if (!at->IsObject()) return std::nullopt;
    const Value* next = nullptr;
    const Found found = Member(*at, name, next);
    if (found == Found::Unsure) return std::nullopt;
    if (found == Found::Missing) return LocalText();
    at = next;
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  if (at->IsNull()) return LocalText();
  if (!at->IsString()) return std::nullopt;
  const std::string_view text(at->GetString(), at->GetStringLength());
  // Numbers come as their text too (kParseNumbersAsStringsFlag), which the
  // engine prints alike only for plain integers: "1.50" or "1e3" may be
  // either a string or a number, and is left to the engine.
  if (!PlainString(text) || (LooksLikeNumber(text) && !PlainInteger(text))) return std::nullopt;
  return LocalText(text);
}

}  // namespace

std::optional<std::vector<LocalText>> FastReadMembers(LocalView answer,
                                                      const std::vector<std::string>& paths) {
  ParsedAnswer parsed;
  ParsedAnswer::Document& document = parsed.document();
  if (!Parse(answer, document) || !document.IsObject()) return std::nullopt;
  std::vector<LocalText> texts;
  texts.reserve(paths.size());
  for (const std::string& path : paths) {
    std::optional<LocalText> text = TextAt(document, path);
    if (!text) return std::nullopt;
    texts.push_back(std::move(*text));
  }
  return texts;
}

std::optional<bool> FastReadDayPage(LocalView answer, const std::string& dayKey,
                                    std::vector<ListedPicture>& pictures) {
  ParsedAnswer parsed;
  ParsedAnswer::Document& document = parsed.document();
  if (!Parse(answer, document) || !document.IsObject()) return std::nullopt;
  const Value* data = nullptr;
  if (Member(document, "data", data) != Found::Value || !data->IsObject()) return std::nullopt;
  const Value* list = nullptr;
  if (Member(*data, "galleries", list) != Found::Value || !list->IsArray()) return std::nullopt;
  std::vector<ListedPicture> read;
  read.reserve(list->Size());
  for (const Value& item : list->GetArray()) {
    if (!item.IsObject()) return std::nullopt;
    ListedPicture picture;
    auto thumbnail = TextAt(item, "bigThumbnailInfo.data");
    auto fileName = TextAt(item, "fileName");
    auto id = TextAt(item, "id");
    auto size = TextAt(item, "size");
    auto sha1 = TextAt(item, "sha1");
    if (!thumbnail || !fileName || !id || !size || !sha1) return std::nullopt;
    picture.thumbnail = std::move(*thumbnail);
    picture.fileName = std::move(*fileName);
    picture.id = std::move(*id);
    picture.day = dayKey;
    std::uint64_t stated = 0;
    const auto [end, error] = std::from_chars(size->data(), size->data() + size->size(), stated);
    if (!size->empty() && error == std::errc() && end == size->data() + size->size())
      picture.statedSize = stated;
    picture.statedSha1 = NormalisedSha1(*sha1);
    read.push_back(std::move(picture));
  }
  for (ListedPicture& picture : read) pictures.push_back(std::move(picture));
  return true;
}

}  // namespace lumbrin
