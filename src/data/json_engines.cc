#include "data/json_engines.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data/json_numbers.h"

namespace lumbrin {
namespace {

// Given to every new engine. The engine has JSON.stringify and JSON.parse of
// its own, so only the two Object.prototype members are added; they are
// enumerable on purpose (plain assignment), and the functions here skip them
// by their typeof / class tests.
constexpr const char* kSupportScript = R"js(
function get__nodeValue(node, recursion) {
  for (var i in node) {
    var a = Object.prototype.toString.call(node[i]);
    if (a == '[object Object]' || a == '[object Array]') {
      if (recursion) get__nodeValue(node[i], recursion);
    } else if (a == '[object String]' || a == '[object Number]' || a == '[object Boolean]') {
      str_all.push(node[i]);
    }
  }
  return str_all;
}
function get__count(c) {
  if (Object.prototype.toString.call(c) == '[object Array]') return c.length;
  return 0;
}
function get__name_All(a) {
  if (Object.prototype.toString.call(a) == '[object Object]') {
    var names = new Array();
    for (var k in a) {
      if (typeof a[k] != 'function') names.push(k);
    }
    return names.join('\r\n');
  }
  return '';
}
function get__extend(target, source) {
  if (Object.prototype.toString.call(target) == '[object Array]') {
    for (var i = 0; i < source.length; i++) target.push(source[i]);
    return target;
  }
  for (var k in source) {
    var t = typeof target[k];
    if (t == 'string' || t == 'boolean' || t == 'undefined') {
      target[k] = source[k];
    } else if (t == 'number') {
      target = target.concat(source);
    } else if (t == 'object') {
      target[k] = get__extend(target[k], source[k]);
    }
  }
  return target;
}
// A number kept as its text (see json_numbers.h): a Number object, so its
// kind, value and comparisons stay a number's, that reads as the text.
function get__keptNumber(text) {
  var n = new Number(text);
  Object.defineProperty(n, 'toString', {value: function () { return text; }});
  Object.defineProperty(n, 'toLocaleString', {value: function () { return text; }});
  Object.defineProperty(n, 'toJSON', {value: function () { return str_Num + text; }});
  return n;
}
function get__keepNumbers(node) {
  for (var k in node) {
    var v = node[k];
    if (typeof v == 'string') {
      if (v.substring(0, str_Num.length) == str_Num) node[k] = get__keptNumber(v.substring(str_Num.length));
    } else if (v !== null && typeof v == 'object') {
      get__keepNumbers(v);
    }
  }
}
if (typeof Object.prototype.toJSONString != 'function') {
  Object.prototype.toJSONString = function (filter) { return JSON.stringify(this, filter); };
  Object.prototype.parseJSON = function (filter) { return JSON.parse(this, filter); };
}
)js";

constexpr const char* kStockedRootName = "da";

std::atomic<std::size_t> gEnginesMade{0};

std::shared_ptr<ScriptEngine> MakeEngine(const LocalText& rootName) {
  std::shared_ptr<ScriptEngine> engine = ScriptEngine::create();
  if (!engine) return nullptr;
  gEnginesMade.fetch_add(1, std::memory_order_relaxed);
  engine->runShared(kSupportScript);
  // Shared too (one per root name): an engine in which only shared programs
  // have run may skip work on texts (see ScriptEngine::chainToText).
  engine->runShared("var " + rootName + " = {}, str_Code = String.fromCharCode(" +
                    std::to_string(static_cast<int>(kBackslashStandIn)) +
                    "), str_reg = new RegExp(str_Code, 'g'), str_Num = '" + std::string(KeptNumberMark()) +
                    "'");
  return engine;
}

bool SameLimits(const ScriptLimits& a, const ScriptLimits& b) {
  return a.time == b.time && a.memoryBytes == b.memoryBytes;
}

class EngineStock {
public:
  // Never destroyed: its thread and callers may run while the process exits.
  static EngineStock& Instance() {
    static auto* const stock = new EngineStock;
    return *stock;
  }

  // A stocked engine made with `limits`, or null when none is ready.
  std::shared_ptr<ScriptEngine> take(const ScriptLimits& limits) {
    std::shared_ptr<ScriptEngine> taken;
    std::vector<Stocked> stale;  // freed outside the lock
    bool low = false;
    {
      std::lock_guard lock(mutex_);
      startOnce();
      while (!ready_.empty() && !taken) {
        Stocked stocked = std::move(ready_.back());
        ready_.pop_back();
        if (SameLimits(stocked.engine->limits(), limits)) {
          taken = handOut(std::move(stocked));
        } else {
          stale.push_back(std::move(stocked));
        }
      }
      low = ready_.size() <= kJsonEnginesAhead / 2;
    }
    // Awake, the helper fills the stock up; woken only once it is half
    // empty, it makes several engines per wake-up (each costs the taker a
    // system call).
    if (low) wanted_.notify_one();
    return taken;
  }

  std::size_t ready() {
    std::lock_guard lock(mutex_);
    return ready_.size();
  }

private:
  struct Stocked {
    std::shared_ptr<ScriptEngine> engine;
    std::size_t madeBytes = 0;  // the heap as made, before any use
    int uses = 0;
  };

  // Taking a heap down costs about as much as making one; the last owner of
  // a handed-out engine leaves that to the helper thread, unless the helper
  // is that far behind.
  static constexpr std::size_t kMaxRetired = 16;
  // An engine that was only ever given JSON texts is as good as new once
  // its root is emptied: a JSON text runs no code and sets no global, and
  // the values it made go with the root. It goes back into the stock, at
  // most this many times, and only while its heap has not grown by more
  // than kMaxGrowth (so the memory limit leaves it the room a new one has).
  static constexpr int kMaxUses = 64;
  static constexpr std::size_t kMaxGrowth = std::size_t{1} << 20;

  std::shared_ptr<ScriptEngine> handOut(Stocked stocked) {
    ScriptEngine* const raw = stocked.engine.get();
    return std::shared_ptr<ScriptEngine>(
        raw, [this, owner = std::move(stocked)](ScriptEngine*) mutable { retire(std::move(owner)); });
  }

  void retire(Stocked stocked) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      if (!helperRunning_ || retired_.size() >= kMaxRetired) return;  // freed here, unlocked
      first = retired_.empty();
      retired_.push_back(std::move(stocked));
    }
    // The helper takes all retired engines at once; it needs waking only
    // for the first.
    if (first) wanted_.notify_one();
  }

  // On the helper thread, unlocked: empties the engine for another parse;
  // false when it is to be freed instead.
  static bool Renew(Stocked& stocked) {
    ScriptEngine& engine = *stocked.engine;
    if (++stocked.uses >= kMaxUses || !engine.pristine() || engine.lastError().number != 0 ||
        engine.heapBytes() > stocked.madeBytes + kMaxGrowth ||
        !SameLimits(engine.limits(), ScriptEngine::defaultLimits())) {
      return false;
    }
    static const NativeText kEmpty = NativeText::FromAscii("{}");
    return engine.assignJson(kStockedRootName, kEmpty);
  }

  void startOnce() {
    if (started_) return;
    started_ = true;
    try {
      std::thread([this] { fill(); }).detach();
      helperRunning_ = true;
    } catch (const std::system_error&) {  // no helper: every caller makes its own
    }
  }

  void fill() {
    // Work for idle time only. At normal priority the helper, woken by a
    // take, would often preempt the very thread that took the engine, and
    // that thread's next request would wait for a whole engine to be made.
    // When no core is ever idle the stock runs dry and callers make their
    // own, as without a helper.
    sched_param idle{};
    (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
    std::unique_lock lock(mutex_);
    for (;;) {
      wanted_.wait(lock, [this] { return ready_.size() < kJsonEnginesAhead || !retired_.empty(); });
      std::vector<Stocked> retired;
      retired.swap(retired_);
      lock.unlock();
      std::vector<Stocked> renewed;
      for (Stocked& stocked : retired) {
        if (Renew(stocked)) renewed.push_back(std::move(stocked));
      }
      retired.clear();  // the others are taken down here
      lock.lock();
      while (!renewed.empty() && ready_.size() < kJsonEnginesAhead) {
        ready_.push_back(std::move(renewed.back()));
        renewed.pop_back();
      }
      const bool make = ready_.size() < kJsonEnginesAhead;
      lock.unlock();
      renewed.clear();  // beyond the stock's size
      Stocked made;
      if (make) {
        made.engine = MakeEngine(kStockedRootName);
        if (made.engine) made.madeBytes = made.engine->heapBytes();
      }
      lock.lock();
      if (made.engine) {
        ready_.push_back(std::move(made));
      } else if (make) {
        // Out of memory, most likely: callers make their own meanwhile.
        wanted_.wait_for(lock, std::chrono::seconds(1));
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wanted_;
  std::vector<Stocked> ready_;
  std::vector<Stocked> retired_;
  bool started_ = false;
  bool helperRunning_ = false;
};

}  // namespace

std::size_t JsonEnginesReady() {
  return EngineStock::Instance().ready();
}

std::size_t JsonEnginesMade() {
  return gEnginesMade.load(std::memory_order_relaxed);
}

std::shared_ptr<ScriptEngine> NewJsonEngine(const LocalText& rootName) {
  if (rootName == kStockedRootName) {
    if (auto engine = EngineStock::Instance().take(ScriptEngine::defaultLimits())) return engine;
  }
  return MakeEngine(rootName);
}

}  // namespace lumbrin
