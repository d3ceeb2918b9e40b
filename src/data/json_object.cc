#include "data/json_object.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "data/json_engines.h"
#include "data/json_numbers.h"
#include "text/charset.h"
#include "text/local_text.h"

namespace lumbrin {
namespace {

LocalText Decimal(int value) {
  return std::to_string(value);
}

// Shortest text the engine reads back as the same double.
LocalText NumberLiteral(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "Infinity" : "-Infinity";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  return LocalText(buffer, result.ptr);
}

int ToInt(double value) {
  if (!(value == value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (value <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

// Makes a text a script string literal body in single quotes.
LocalText EscapeForLiteral(LocalView value) {
  LocalText out;
  out.reserve(value.size() + 8);
  for (std::size_t pos = 0; pos < value.size();) {
    const std::size_t len = LocalCharLength(value, pos);
    if (len == 1) {
      const char c = value[pos];
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        default:
          out.push_back(c);
          break;
      }
    } else {
      out.append(value.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

constexpr LocalView kRestoreBackslash = ".replace(str_reg, '\\\\')";

}  // namespace

// The engine is made on first use: a fresh engine that nothing has used yet
// is indistinguishable from none made so far, and the listing's objects are
// mostly parsed (a new engine again) right after construction.
JsonObject::JsonObject() : rootName_("da"), enginePending_(true) {}

ScriptEngine* JsonObject::ready() const {
  if (enginePending_) const_cast<JsonObject*>(this)->createEngine();
  return engine_.get();
}

JsonObject::~JsonObject() = default;

std::unique_ptr<JsonObject> JsonObject::clone() const {
  auto copy = std::unique_ptr<JsonObject>(new JsonObject(Uninitialised{}));
  copy->rootName_ = rootName_;
  (void)ready();
  copy->engine_ = engine_;
  return copy;
}

void JsonObject::createEngine() {
  enginePending_ = false;
  engine_ = NewJsonEngine(rootName_);
}

namespace {

// prefix + text + suffix, with ASCII prefix and suffix.
LocalText Wrapped(std::string_view prefix, LocalView text, std::string_view suffix) {
  LocalText code;
  code.reserve(prefix.size() + text.size() + suffix.size());
  code.append(prefix).append(text).append(suffix);
  return code;
}

NativeText Wrapped(std::string_view prefix, const NativeText& text, std::string_view suffix) {
  NativeText code = NativeText::FromAscii(prefix);
  code += text;
  code += NativeText::FromAscii(suffix);
  return code;
}

bool IsJsonBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The text inside "( ... )" (blanks around the brackets allowed), as a
// wrapped answer's callback argument reads; the text itself otherwise. Read
// as JSON, the inside has the value that evaluating the whole as script
// gives, whenever it is a JSON text at all.
LocalView InsideParentheses(LocalView text) {
  std::size_t first = 0;
  std::size_t end = text.size();
  while (first < end && IsJsonBlank(text[first])) ++first;
  while (end > first && IsJsonBlank(text[end - 1])) --end;
  if (end - first < 2 || text[first] != '(' || text[end - 1] != ')') return text;
  return text.substr(first + 1, end - first - 2);
}

}  // namespace

bool JsonObject::parse(LocalView text, bool literal, ScriptError* error) {
  return parseText(text, literal, error);
}

// The copy getObject and getItemObject hand out: read as parse reads text,
// without a round trip through local text.
bool JsonObject::parseNative(const NativeText& text) {
  return parseText(text, false, nullptr);
}

template <typename Text>
bool JsonObject::parseText(const Text& text, bool literal, ScriptError* error) {
  if (!enginePending_ && !engine_) return false;
  engine_.reset();
  createEngine();
  if (!ready()) return false;
  // A JSON object or array (what the service answers) is read directly; it
  // has the value its evaluation as script would give. Nothing is compiled
  // on that path: a compile costs more than reading a small answer. Numbers
  // a double would change (ids of 19 digits) are kept as written.
  bool keptNumbers = false;
  if (!assignJsonKeepingNumbers(text, keptNumbers)) {
    // A text that does not evaluate leaves the root null, not the fresh {}.
    engine_->eval("var " + rootName_ + " = null");
    const std::string prefix = "var " + rootName_ + " = ";
    try {
      engine_->run(literal ? Wrapped(prefix, text, "") : Wrapped(prefix + "eval(", text, ")"));
    } catch (const std::bad_alloc&) {
      if (error != nullptr) {
        *error = ScriptError{};
        error->number = kScriptErrorMemoryLimit;
      }
      return false;
    }
  }
  if (error != nullptr) *error = engine_->lastError();
  const std::int32_t failure = engine_->lastError().number;
  if (failure == kScriptErrorTimeLimit || failure == kScriptErrorMemoryLimit) {
    // Whatever the runaway text left behind (a root set before it looped, a
    // full heap) is dropped: the object ends as after an unreadable text.
    engine_.reset();
    createEngine();
    if (engine_) engine_->eval("var " + rootName_ + " = null");
    return false;
  }
  if (keptNumbers && !engine_->runShared("get__keepNumbers(" + rootName_ + ")")) {
    // Too deep to walk: no stand-in may pass for the text it stands for.
    if (error != nullptr) *error = engine_->lastError();
    engine_->eval("var " + rootName_ + " = null");
    return false;
  }
  return isSet(rootName_);
}

bool JsonObject::assignJsonKeepingNumbers(LocalView text, bool& kept) {
  const LocalView inside = InsideParentheses(text);
  LocalText rewritten;
  if (KeepLossyNumbers(inside, rewritten) && engine_->assignJson(rootName_.c_str(), rewritten)) {
    kept = true;
    return true;
  }
  if (!engine_->assignJson(rootName_.c_str(), inside)) return false;
  kept = HasKeptNumbers(inside);
  return true;
}

// A copy: JSON.stringify's output, never in parentheses, whose kept numbers
// are stand-ins already.
bool JsonObject::assignJsonKeepingNumbers(const NativeText& text, bool& kept) {
  if (!engine_->assignJson(rootName_.c_str(), text)) return false;
  kept = text.holds(KeptNumberMark());
  return true;
}

bool JsonObject::reset() {
  return ready() != nullptr && engine_->eval(rootName_ + " = {}");
}

LocalText JsonObject::toText() {
  if (!ready()) return {};
  return UnquoteKeptNumbers(
      engine_->evalText("JSON.stringify(" + rootName_ + ")" + LocalText(kRestoreBackslash)));
}

bool JsonObject::setValue(LocalView path, LocalView value, bool asJson) {
  if (!ready()) return false;
  LocalText p(path);
  const bool existed = resolvePath(p);
  if (!asJson) {
    return engine_->eval(p + " = '" + EscapeForLiteral(value) + "'.replace(/\\\\/g, str_Code)");
  }
  const LocalText w = value.empty() ? LocalText("{}") : LocalText(value);
  const LocalText kind = engine_->evalText("Object.prototype.toString.call(" + p + ")");
  if (existed && kind == "[object Object]") return engine_->eval(p + " = get__extend(" + p + ", " + w + ")");
  return engine_->eval(p + " = eval(" + LocalText(value) + ")");
}

bool JsonObject::setExpression(LocalView path, LocalView expression) {
  if (!ready()) return false;
  LocalText p(path);
  resolvePath(p);
  return engine_->eval(p + " = eval(" + LocalText(expression) + ")");
}

bool JsonObject::isSet(const LocalText& expression) {
  if (const auto fast = engine_->chainIsSet(expression)) return *fast;
  return engine_->evalTruth(expression + " != null");
}

bool JsonObject::resolvePath(LocalText& path) {
  if (!ready()) return false;
  if (path.starts_with(rootName_) && isSet(path)) return true;
  if (path.empty()) {
    path = rootName_;
  } else if (path.front() == '[') {
    path = rootName_ + path;
  } else {
    path = rootName_ + "." + path;
  }
  return isSet(path);
}

bool JsonObject::exists(LocalView path) {
  LocalText p(path);
  return resolvePath(p);
}

int JsonObject::kindOf(LocalView path) {
  if (!ready()) return kJsonFailed;
  LocalText p(path);
  resolvePath(p);
  if (engine_->evalTruth(p + " == null")) return kJsonNull;
  const LocalText kind = engine_->evalText("Object.prototype.toString.call(" + p + ")");
  if (kind == "[object String]") return kJsonString;
  if (kind == "[object Array]") return kJsonArray;
  if (kind == "[object Object]") return kJsonObject;
  if (kind == "[object Number]") return kJsonNumber;
  if (kind == "[object Boolean]") return kJsonBoolean;
  return kJsonFailed;
}

LocalText JsonObject::getText(LocalView path, bool asJson) {
  if (!ready()) return {};
  LocalText p(path);
  resolvePath(p);
  if (asJson)
    return UnquoteKeptNumbers(engine_->evalText("JSON.stringify(" + p + ")" + LocalText(kRestoreBackslash)));
  if (auto fast = engine_->chainToText(p, "str_reg", "\\", kBackslashStandIn)) return std::move(*fast);
  return engine_->evalText(p + ".toString()" + LocalText(kRestoreBackslash));
}

int JsonObject::memberNames(std::vector<LocalText>& names, LocalView path) {
  names.clear();
  if (!ready()) return 0;
  LocalText p(path);
  resolvePath(p);
  names = SplitLocal(engine_->evalText("get__name_All(" + p + ")"), "\r\n");
  return static_cast<int>(names.size());
}

int JsonObject::count(LocalView path) {
  if (!ready()) return 0;
  LocalText p(path);
  resolvePath(p);
  return ToInt(engine_->evalNumber("get__count(" + p + ")"));
}

// The member's JSON text for a copy; empty when the evaluation fails. The
// stand-ins for backslashes stay in it, so the copy reads exactly as the
// member does: turned into backslashes here, they would be read back as
// escapes ("a\n") or make the whole text unreadable ("C:\x").
NativeText JsonObject::jsonCopy(const LocalText& expression) {
  std::optional<NativeText> text = engine_->evalNative("JSON.stringify(" + expression + ")");
  return text ? std::move(*text) : NativeText();
}

std::unique_ptr<JsonObject> JsonObject::getObject(LocalView path) {
  NativeText text;
  if (ready() != nullptr) {
    LocalText p(path);
    resolvePath(p);
    text = jsonCopy(p);
  }
  auto object = std::make_unique<JsonObject>();
  object->parseNative(text);
  return object;
}

bool JsonObject::append(LocalView value, LocalView path, bool raw, bool atFront) {
  if (!ready()) return false;
  LocalText p(path);
  resolvePath(p);
  const LocalText w = raw ? LocalText(value) : "'" + LocalText(value) + "'";
  return engine_->eval("if (Object.prototype.toString.call(" + p + ") != '[object Array]') { " + p +
                       " = new Array() } " + p + (atFront ? ".unshift(" : ".push(") + w + ")");
}

std::unique_ptr<JsonObject> JsonObject::getItemObject(int index, LocalView path) {
  NativeText text;
  if (ready() != nullptr) {
    LocalText p(path);
    resolvePath(p);
    text = jsonCopy(p + "[" + Decimal(index) + "]");
  }
  auto object = std::make_unique<JsonObject>();
  object->parseNative(text);
  return object;
}

LocalText JsonObject::getItemText(int index, LocalView path, bool asJson) {
  if (!ready()) return {};
  LocalText p(path);
  resolvePath(p);
  const LocalText item = p + "[" + Decimal(index) + "]";
  if (asJson) {
    return UnquoteKeptNumbers(
        engine_->evalText("JSON.stringify(" + item + ")" + LocalText(kRestoreBackslash)));
  }
  return engine_->evalText(item + LocalText(kRestoreBackslash));
}

bool JsonObject::setItem(int index, LocalView path, LocalView value, bool raw) {
  if (!ready()) return false;
  LocalText p(path);
  resolvePath(p);
  const LocalText w = raw ? LocalText(value) : "'" + LocalText(value) + "'";
  return engine_->eval(p + "[" + Decimal(index) + "] = " + w);
}

bool JsonObject::removeItem(int index, LocalView path) {
  if (!ready()) return false;
  LocalText p(path);
  resolvePath(p);
  return engine_->eval(p + ".splice(" + Decimal(index) + ", 1)");
}

bool JsonObject::removeMember(LocalView path) {
  if (!ready()) return false;
  LocalText p(path);
  resolvePath(p);
  return engine_->eval("delete " + p);
}

bool JsonObject::setNumber(LocalView path, double number) {
  if (!ready()) return false;
  LocalText p(path);
  resolvePath(p);
  return engine_->eval(p + " = " + NumberLiteral(number));
}

double JsonObject::getNumber(LocalView path) {
  if (!ready()) return 0.0;
  LocalText p(path);
  resolvePath(p);
  return engine_->evalNumber(p);
}

LocalText JsonObject::getJsonText(LocalView path) {
  if (!ready()) return {};
  LocalText p(path);
  resolvePath(p);
  return UnquoteKeptNumbers(engine_->evalText("JSON.stringify(" + p + ")" + LocalText(kRestoreBackslash)));
}

std::shared_ptr<ScriptEngine> JsonObject::engine() const {
  (void)ready();
  return engine_;
}

int JsonObject::leafValues(std::vector<LocalText>& values, LocalView path, bool recursive) {
  values.clear();
  if (!ready()) return 0;
  LocalText p(path);
  resolvePath(p);
  engine_->eval("var str_all = new Array()");
  engine_->eval("get__nodeValue(" + p + ", " + (recursive ? "true" : "false") + ")");
  static const LocalText separator = Utf8ToLocal("[2020年7月20日20时0分0秒]");
  values = SplitLocal(engine_->evalText("str_all.join('" + separator + "')"), separator);
  return static_cast<int>(values.size());
}

}  // namespace lumbrin
