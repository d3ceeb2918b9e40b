#include "data/script_engine.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "data/script_heap.h"
#include "duktape.h"
#include "text/charset.h"
#include "text/local_text.h"

namespace lumbrin {
namespace {

using Clock = std::chrono::steady_clock;

// Duktape keeps strings as CESU-8. Feeding it that form (also as source
// code) keeps astral characters as two units, as the language sees them.
std::string LocalToCesu8(LocalView text) {
  return Utf16ToCesu8(LocalToUtf16(text));
}

LocalText StringAt(duk_context* ctx, duk_idx_t index) {
  duk_size_t size = 0;
  const char* data = duk_get_lstring(ctx, index, &size);
  if (data == nullptr) return {};
  return Utf16ToLocal(Cesu8ToUtf16(std::string_view(data, size)));
}

// Globals Duktape adds beyond the language. None reaches outside the heap,
// but "Duktape" hands out finalizers and internals, and nothing here needs
// any of them.
constexpr const char* kExtraGlobals[] = {"Duktape", "CBOR", "TextEncoder", "TextDecoder", "performance"};

duk_ret_t RemoveExtraGlobals(duk_context* ctx, void*) {
  duk_push_global_object(ctx);
  for (const char* name : kExtraGlobals) duk_del_prop_string(ctx, -1, name);
  duk_pop(ctx);
  return 0;
}

std::atomic<std::int64_t> gDefaultTimeMs{ScriptLimits{}.time.count()};
std::atomic<std::size_t> gDefaultMemory{ScriptLimits{}.memoryBytes};

constexpr std::size_t kMaxErrorLine = 1024;

// The line `line` (1-based) of `code`, cut to a bounded length at a
// character start.
LocalText LineOf(LocalView code, std::int32_t line) {
  if (line < 1) return {};
  std::size_t start = 0;
  for (std::int32_t n = 1; n < line; ++n) {
    const std::size_t lf = code.find('\n', start);
    if (lf == LocalView::npos) return {};
    start = lf + 1;
  }
  std::size_t end = code.find('\n', start);
  if (end == LocalView::npos) end = code.size();
  if (end > start && code[end - 1] == '\r') --end;
  std::size_t cut = start;
  while (cut < end && cut - start < kMaxErrorLine) {
    const std::size_t len = LocalCharLength(code, cut);
    if (len == 0 || cut + len > end) break;
    cut += len;
  }
  return LocalText(code.substr(start, cut - start));
}

}  // namespace

struct ScriptEngine::Outcome {
  LocalText text;
  std::string native;
  double number = 0;
  bool truth = false;
};

namespace {

constexpr int kWantNothing = 0;
constexpr int kWantText = 1;
constexpr int kWantNumber = 2;
constexpr int kWantTruth = 3;
constexpr int kWantNative = 4;  // text, handed out in the engine's own form

enum class Body { Source, Bytecode, Chain, Json };

struct ChainStep {
  std::string name;         // member name, when !isIndex
  duk_uarridx_t index = 0;  // array index, when isIndex
  bool isIndex = false;
};

}  // namespace

// What one protected call does. Runs inside duk_safe_call, so Duktape may
// longjmp out of the functions that read it: they own no object with a
// destructor; everything they need lives here, outside.
struct ScriptEngine::Call {
  Body body = Body::Source;
  int want = kWantNothing;
  const std::string* source = nullptr;  // CESU-8 code, bytecode or JSON text
  bool asEval = false;
  bool compiled = false;
  // Chain: root name and steps; then either "!= null" or
  // ".toString().replace(<global replaceGlobal>, replacement)".
  const std::string* root = nullptr;
  const std::vector<ChainStep>* steps = nullptr;
  bool toTextReplace = false;
  const char* replaceGlobal = nullptr;
  const char* replacement = nullptr;
  // Set when the engine is pristine and the global's pattern matches this
  // one character (as the engine encodes it) and nothing else.
  std::string patternOnly;
  bool unboundRoot = false;
  const char* assignTo = nullptr;  // Json: global receiving the value
};

namespace {

using Call = ScriptEngine::Call;

void Coerce(duk_context* ctx, int want) {
  switch (want) {
    case kWantText:
    case kWantNative:
      if (duk_is_null_or_undefined(ctx, -1)) {
        duk_pop(ctx);
        duk_push_string(ctx, "");
      } else {
        duk_to_string(ctx, -1);
      }
      break;
    case kWantNumber:
      if (duk_is_null_or_undefined(ctx, -1)) {
        duk_pop(ctx);
        duk_push_number(ctx, 0.0);
      } else {
        duk_to_number(ctx, -1);
      }
      break;
    case kWantTruth:
      duk_to_boolean(ctx, -1);
      break;
    default:
      break;
  }
}

// Pushes the value of a global variable the way an identifier reference in
// global code reads it; a missing one is a ReferenceError.
void PushGlobal(duk_context* ctx, const char* name) {
  duk_push_global_object(ctx);
  if (!duk_has_prop_string(ctx, -1, name)) {
    (void)duk_error(ctx, DUK_ERR_REFERENCE_ERROR, "identifier '%s' undefined", name);
  }
  duk_get_prop_string(ctx, -1, name);
  duk_remove(ctx, -2);
}

duk_ret_t RunCall(duk_context* ctx, void* udata) {
  auto* call = static_cast<Call*>(udata);
  switch (call->body) {
    case Body::Source:
      duk_push_lstring(ctx, call->source->data(), call->source->size());
      duk_push_string(ctx, "code");
      duk_compile(ctx, call->asEval ? DUK_COMPILE_EVAL : 0);
      call->compiled = true;
      // Called with the global object as this, as the eval function would.
      duk_push_global_object(ctx);
      duk_call_method(ctx, 0);
      break;
    case Body::Bytecode: {
      void* buffer = duk_push_fixed_buffer(ctx, call->source->size());
      std::memcpy(buffer, call->source->data(), call->source->size());
      duk_load_function(ctx);
      call->compiled = true;
      duk_push_global_object(ctx);
      duk_call_method(ctx, 0);
      break;
    }
    case Body::Chain: {
      duk_push_global_object(ctx);
      if (!duk_has_prop_lstring(ctx, -1, call->root->data(), call->root->size())) {
        // Failing without building an error object: the listing probes
        // unbound names ("data.x" before "da.data.x") on every read.
        call->unboundRoot = true;
        return 0;
      }
      duk_get_prop_lstring(ctx, -1, call->root->data(), call->root->size());
      duk_remove(ctx, -2);
      for (const ChainStep& step : *call->steps) {
        // Throws a TypeError for a null or undefined base, as the script would.
        if (step.isIndex) {
          duk_get_prop_index(ctx, -1, step.index);
        } else {
          duk_get_prop_lstring(ctx, -1, step.name.data(), step.name.size());
        }
        duk_remove(ctx, -2);
      }
      call->compiled = true;
      if (!call->toTextReplace) {
        duk_push_boolean(ctx, !duk_is_null_or_undefined(ctx, -1));
        break;
      }
      duk_get_prop_string(ctx, -1, "toString");
      duk_dup(ctx, -2);
      duk_call_method(ctx, 0);
      if (!call->patternOnly.empty() && duk_is_string(ctx, -1)) {
        // A text without the one character the pattern matches comes back
        // from replace as it is, and nearly every text is such.
        duk_size_t size = 0;
        const char* text = duk_get_lstring(ctx, -1, &size);
        if (std::string_view(text, size).find(call->patternOnly) == std::string_view::npos) break;
      }
      duk_get_prop_string(ctx, -1, "replace");
      duk_dup(ctx, -2);
      PushGlobal(ctx, call->replaceGlobal);
      duk_push_string(ctx, call->replacement);
      duk_call_method(ctx, 2);
      break;
    }
    case Body::Json:
      duk_push_lstring(ctx, call->source->data(), call->source->size());
      duk_json_decode(ctx, -1);
      call->compiled = true;
      duk_dup(ctx, -1);
      duk_put_global_string(ctx, call->assignTo);
      break;
  }
  Coerce(ctx, call->want);
  return 1;
}

// Turns an error value into its text (may run script: a thrown object's
// toString, so it runs protected, under the same deadline) and reads its line.
duk_ret_t DescribeError(duk_context* ctx, void* udata) {
  auto* line = static_cast<std::int32_t*>(udata);
  if (duk_is_error(ctx, -1)) {
    duk_get_prop_string(ctx, -1, "lineNumber");
    if (duk_is_number(ctx, -1)) {
      const double n = duk_get_number(ctx, -1);
      if (n >= 0 && n < 2147483647.0) *line = static_cast<std::int32_t>(n);
    }
    duk_pop(ctx);
  }
  duk_to_string(ctx, -1);
  return 1;
}

duk_ret_t DumpProgram(duk_context* ctx, void* udata) {
  const auto* source = static_cast<const std::string*>(udata);
  duk_push_lstring(ctx, source->data(), source->size());
  duk_push_string(ctx, "code");
  duk_compile(ctx, 0);
  duk_dump_function(ctx);
  return 1;
}

bool IsIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}
bool IsIdentPart(char c) {
  return IsIdentStart(c) || (c >= '0' && c <= '9');
}

bool IsReservedWord(std::string_view word) {
  static constexpr std::string_view kWords[] = {
      "break", "case",   "catch", "class",      "const",   "continue",  "debugger",  "default", "delete",
      "do",    "else",   "enum",  "export",     "extends", "false",     "finally",   "for",     "function",
      "if",    "import", "in",    "instanceof", "new",     "null",      "return",    "super",   "switch",
      "this",  "throw",  "true",  "try",        "typeof",  "var",       "void",      "while",   "with",
      "let",   "static", "yield", "implements", "package", "protected", "interface", "private", "public"};
  for (std::string_view w : kWords) {
    if (w == word) return true;
  }
  return false;
}

// Parses "name(.name|[digits])*" with ASCII names and plain decimal indexes
// (no leading zero: "[010]" is an octal literal in script). Anything else,
// blanks included, is not a chain.
bool ParseChain(LocalView text, std::string& root, std::vector<ChainStep>& steps) {
  std::size_t pos = 0;
  auto ident = [&](std::string& out) {
    if (pos >= text.size() || !IsIdentStart(text[pos])) return false;
    const std::size_t begin = pos;
    while (pos < text.size() && IsIdentPart(text[pos])) ++pos;
    out.assign(text.substr(begin, pos - begin));
    return true;
  };
  if (!ident(root) || IsReservedWord(root)) return false;
  while (pos < text.size()) {
    ChainStep step;
    if (text[pos] == '.') {
      ++pos;
      if (!ident(step.name)) return false;
    } else if (text[pos] == '[') {
      ++pos;
      const std::size_t begin = pos;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
      const std::size_t digits = pos - begin;
      if (digits == 0 || digits > 9 || (digits > 1 && text[begin] == '0')) return false;
      if (pos >= text.size() || text[pos] != ']') return false;
      for (std::size_t k = begin; k < pos; ++k)
        step.index = step.index * 10 + static_cast<duk_uarridx_t>(text[k] - '0');
      step.isIndex = true;
      ++pos;
    } else {
      return false;
    }
    steps.push_back(std::move(step));
  }
  return true;
}

// Bytecode of programs many engines run, made once per process. Never
// destroyed: picture threads that outlive their window may still read it
// while the process exits.
std::mutex gProgramsMutex;
std::map<std::string, std::string, std::less<>>& Programs() {
  static auto* const programs = new std::map<std::string, std::string, std::less<>>();
  return *programs;
}

}  // namespace

ScriptLimits ScriptEngine::defaultLimits() {
  ScriptLimits limits;
  limits.time = std::chrono::milliseconds(gDefaultTimeMs.load(std::memory_order_relaxed));
  limits.memoryBytes = gDefaultMemory.load(std::memory_order_relaxed);
  return limits;
}

void ScriptEngine::setDefaultLimits(const ScriptLimits& limits) {
  gDefaultTimeMs.store(limits.time.count(), std::memory_order_relaxed);
  gDefaultMemory.store(limits.memoryBytes, std::memory_order_relaxed);
}

std::shared_ptr<ScriptEngine> ScriptEngine::create() {
  return create(defaultLimits());
}

std::size_t ScriptEngine::heapBytes() const noexcept {
  return heap_->used;
}

std::shared_ptr<ScriptEngine> ScriptEngine::create(const ScriptLimits& limits) {
  std::shared_ptr<ScriptEngine> engine;
  try {
    engine.reset(new ScriptEngine(limits));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (engine->heap_->ctx == nullptr) return nullptr;
  return engine;
}

ScriptEngine::ScriptEngine(const ScriptLimits& limits) : limits_(limits), heap_(std::make_unique<Heap>()) {
  heap_->cap = limits_.memoryBytes;
  heap_->deadline = Clock::now() + limits_.time;
  heap_->ctx = duk_create_heap(HeapAlloc, HeapRealloc, HeapFree, heap_.get(), HeapFatal);
  if (heap_->ctx == nullptr) return;
  if (duk_safe_call(heap_->ctx, RemoveExtraGlobals, nullptr, 0, 1) != DUK_EXEC_SUCCESS) {
    duk_destroy_heap(heap_->ctx);
    heap_->ctx = nullptr;
    return;
  }
  duk_set_top(heap_->ctx, 0);
}

ScriptEngine::~ScriptEngine() {
  if (heap_ && heap_->ctx != nullptr) {
    // Finalizers left in the heap run during destruction; none may run long.
    heap_->aborting = true;
    duk_destroy_heap(heap_->ctx);
    heap_->ctx = nullptr;
  }
}

bool ScriptEngine::execute(Call& call, Outcome& out) {
  lastError_ = ScriptError{};
  duk_context* ctx = heap_->ctx;
  heap_->deadline = Clock::now() + limits_.time;
  heap_->timedOut = false;
  heap_->allocationRefused = false;
  heap_->aborting = false;

  heap_->evaluating = true;
  const bool succeeded = duk_safe_call(ctx, RunCall, &call, 0, 1) == DUK_EXEC_SUCCESS;
  heap_->evaluating = false;
  if (succeeded && !call.unboundRoot) {
    if (call.want == kWantText) out.text = StringAt(ctx, -1);
    if (call.want == kWantNative) {
      duk_size_t size = 0;
      const char* data = duk_get_lstring(ctx, -1, &size);
      if (data != nullptr) out.native.assign(data, size);
    }
    if (call.want == kWantNumber) out.number = duk_get_number(ctx, -1);
    if (call.want == kWantTruth) out.truth = duk_get_boolean(ctx, -1) != 0;
    duk_set_top(ctx, 0);
    return true;
  }

  std::int32_t line = 0;
  LocalText description = "Error";
  if (call.unboundRoot) {
    description = "ReferenceError: identifier '" + *call.root + "' undefined";
  } else if (duk_safe_call(ctx, DescribeError, &line, 1, 1) == DUK_EXEC_SUCCESS) {
    description = StringAt(ctx, -1);
  }
  duk_set_top(ctx, 0);
  if (heap_->timedOut) {
    lastError_.number = kScriptErrorTimeLimit;
    lastError_.source = "script time limit";
  } else if (heap_->allocationRefused) {
    lastError_.number = kScriptErrorMemoryLimit;
    lastError_.source = "script memory limit";
  } else if (!call.compiled) {
    lastError_.number = kScriptErrorSyntax;
    lastError_.source = "script compilation error";
  } else {
    lastError_.number = kScriptErrorRuntime;
    lastError_.source = "script runtime error";
  }
  lastError_.description = std::move(description);
  lastError_.line = line;
  return false;
}

bool ScriptEngine::executeNative(const std::string& source, bool asEval, int want, Outcome& out) {
  pristine_ = false;
  Call call;
  call.body = Body::Source;
  call.source = &source;
  call.asEval = asEval;
  call.want = want;
  return execute(call, out);
}

bool ScriptEngine::executeSource(LocalView code, bool asEval, int want, Outcome& out) {
  std::string source;
  try {
    source = LocalToCesu8(code);
  } catch (const std::bad_alloc&) {
    lastError_ = ScriptError{};
    lastError_.number = kScriptErrorMemoryLimit;
    return false;
  }
  if (executeNative(source, asEval, want, out)) return true;
  if (lastError_.number == kScriptErrorSyntax) lastError_.text = LineOf(code, lastError_.line);
  return false;
}

bool ScriptEngine::run(LocalView code) {
  Outcome out;
  return executeSource(code, false, kWantNothing, out);
}

bool ScriptEngine::run(const NativeText& code) {
  Outcome out;
  if (executeNative(code.bytes_, false, kWantNothing, out)) return true;
  if (lastError_.number == kScriptErrorSyntax) lastError_.text = LineOf(code.toLocal(), lastError_.line);
  return false;
}

bool ScriptEngine::runShared(LocalView code) {
  std::string bytecode;
  {
    std::lock_guard lock(gProgramsMutex);
    const auto& programs = Programs();
    auto it = programs.find(code);
    if (it != programs.end()) bytecode = it->second;
  }
  if (bytecode.empty()) {
    const std::string source = LocalToCesu8(code);
    heap_->deadline = Clock::now() + limits_.time;
    heap_->timedOut = false;
    heap_->aborting = false;
    if (duk_safe_call(heap_->ctx, DumpProgram, const_cast<std::string*>(&source), 0, 1) != DUK_EXEC_SUCCESS) {
      duk_set_top(heap_->ctx, 0);
      return run(code);  // reports the error as run does
    }
    duk_size_t size = 0;
    const void* data = duk_get_buffer_data(heap_->ctx, -1, &size);
    bytecode.assign(static_cast<const char*>(data), size);
    duk_set_top(heap_->ctx, 0);
    std::lock_guard lock(gProgramsMutex);
    Programs().emplace(LocalText(code), bytecode);
  }
  Call call;
  call.body = Body::Bytecode;
  call.source = &bytecode;
  Outcome out;
  return execute(call, out);
}

bool ScriptEngine::eval(LocalView code) {
  Outcome out;
  return executeSource(code, true, kWantNothing, out);
}

LocalText ScriptEngine::evalText(LocalView code) {
  Outcome out;
  if (!executeSource(code, true, kWantText, out)) return {};
  return std::move(out.text);
}

double ScriptEngine::evalNumber(LocalView code) {
  Outcome out;
  if (!executeSource(code, true, kWantNumber, out)) return 0.0;
  return out.number;
}

bool ScriptEngine::evalTruth(LocalView code) {
  Outcome out;
  if (!executeSource(code, true, kWantTruth, out)) return false;
  return out.truth;
}

std::optional<NativeText> ScriptEngine::evalNative(LocalView code) {
  Outcome out;
  if (!executeSource(code, true, kWantNative, out)) return std::nullopt;
  NativeText text;
  text.bytes_ = std::move(out.native);
  return text;
}

std::optional<bool> ScriptEngine::chainIsSet(LocalView chain) {
  std::string root;
  std::vector<ChainStep> steps;
  if (!ParseChain(chain, root, steps)) return std::nullopt;
  Call call;
  call.body = Body::Chain;
  call.root = &root;
  call.steps = &steps;
  call.want = kWantTruth;
  Outcome out;
  if (!execute(call, out)) return false;
  return out.truth;
}

std::optional<LocalText> ScriptEngine::chainToText(LocalView chain, const char* replaceGlobal,
                                                   const char* replacement,
                                                   std::optional<char16_t> patternOnly) {
  std::string root;
  std::vector<ChainStep> steps;
  if (!ParseChain(chain, root, steps)) return std::nullopt;
  Call call;
  call.body = Body::Chain;
  call.root = &root;
  call.steps = &steps;
  call.toTextReplace = true;
  call.replaceGlobal = replaceGlobal;
  call.replacement = replacement;
  if (patternOnly && pristine_) call.patternOnly = Utf16ToCesu8(std::u16string(1, *patternOnly));
  call.want = kWantText;
  Outcome out;
  if (!execute(call, out)) return LocalText();
  return std::move(out.text);
}

namespace {

// Whether the first character after JSON blanks opens an object or an array
// (the same test on local and on native text: both keep ASCII as it is).
bool OpensObjectOrArray(std::string_view json) {
  const std::size_t first = json.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (json[first] == '{' || json[first] == '[');
}

}  // namespace

bool ScriptEngine::assignJson(const char* name, LocalView json) {
  if (!OpensObjectOrArray(json)) return false;
  try {
    return assignJson(name, NativeText::FromLocal(json));
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool ScriptEngine::assignJson(const char* name, const NativeText& json) {
  if (!OpensObjectOrArray(json.bytes_)) return false;
  Call call;
  call.body = Body::Json;
  call.source = &json.bytes_;
  call.assignTo = name;
  Outcome out;
  return execute(call, out);
}

NativeText NativeText::FromAscii(std::string_view ascii) {
  NativeText text;
  text.bytes_.assign(ascii);
  return text;
}

NativeText NativeText::FromLocal(LocalView text) {
  NativeText native;
  native.bytes_ = LocalToCesu8(text);
  return native;
}

LocalText NativeText::toLocal() const {
  return Utf16ToLocal(Cesu8ToUtf16(bytes_));
}

}  // namespace lumbrin
