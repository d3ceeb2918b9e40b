#pragma once
// Compact keyed tables for bookkeeping that spans a whole account, one entry
// a picture: a few dozen bytes an entry where node-based maps of strings
// take a few hundred, so an export of a large account stays small.
//
// Not thread-safe: each table is used by one thread at a time.

#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumbrin {

// A 64-bit hash of `text`, the same in every run of one build.
[[nodiscard]] inline std::uint64_t HashText(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}

// Gives each distinct text a number, 0, 1, 2, ... in order of first sight;
// texts are compared exactly. They live end to end in one buffer; the table
// holds (hash fragment, number) pairs, open addressing, at most half full.
class TextInterner {
public:
  // The text's number, and whether this call added it.
  std::pair<std::uint32_t, bool> intern(std::string_view text) {
    if ((size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t hash = HashText(text);
    for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.number == kEmpty) {
        if (bytes_.size() + text.size() > std::numeric_limits<std::uint32_t>::max() || size() + 1 >= kEmpty) {
          throw std::bad_alloc();
        }
        const auto number = static_cast<std::uint32_t>(size());
        starts_.push_back(static_cast<std::uint32_t>(bytes_.size()));
        bytes_.append(text);
        slot = {static_cast<std::uint32_t>(hash >> 32), number};
        return {number, true};
      }
      if (slot.fragment == static_cast<std::uint32_t>(hash >> 32) && this->text(slot.number) == text)
        return {slot.number, false};
    }
  }

  [[nodiscard]] std::optional<std::uint32_t> find(std::string_view text) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint64_t hash = HashText(text);
    for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (slot.number == kEmpty) return std::nullopt;
      if (slot.fragment == static_cast<std::uint32_t>(hash >> 32) && this->text(slot.number) == text)
        return slot.number;
    }
  }

  [[nodiscard]] std::string_view text(std::uint32_t number) const {
    const std::size_t start = starts_[number];
    const std::size_t end = number + 1 < starts_.size() ? starts_[number + 1] : bytes_.size();
    return std::string_view(bytes_).substr(start, end - start);
  }
  [[nodiscard]] std::size_t size() const { return starts_.size(); }

private:
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  struct Slot {
    std::uint32_t fragment = 0;  // the hash's high half
    std::uint32_t number = kEmpty;
  };

  void grow() {
    std::vector<Slot> table(slots_.empty() ? 64 : slots_.size() * 2);
    for (std::uint32_t n = 0; n < size(); ++n) {
      const std::uint64_t hash = HashText(text(n));
      std::size_t i = hash & (table.size() - 1);
      while (table[i].number != kEmpty) i = (i + 1) & (table.size() - 1);
      table[i] = {static_cast<std::uint32_t>(hash >> 32), n};
    }
    slots_ = std::move(table);
  }

  std::string bytes_;
  std::vector<std::uint32_t> starts_;  // where text n begins in bytes_
  std::vector<Slot> slots_;
};

// A map from 64-bit keys (hashes of texts) to 32-bit values, open
// addressing, at most half full. Two texts of one hash share an entry: use
// it only where a false match costs nothing that matters (a name taken for
// used gets a suffix), never where it would lose a picture.
class HashedKeyMap {
public:
  // The value under `key`, `value` put there when there was none; whether
  // this call put it.
  std::pair<std::uint32_t, bool> tryEmplace(std::uint64_t key, std::uint32_t value) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    Slot& slot = slots_[place(slots_, key)];
    if (slot.used) return {slot.value, false};
    slot = {key, value, true};
    ++size_;
    return {value, true};
  }

  [[nodiscard]] std::optional<std::uint32_t> find(std::uint64_t key) const {
    if (slots_.empty()) return std::nullopt;
    const Slot& slot = slots_[place(slots_, key)];
    return slot.used ? std::optional<std::uint32_t>(slot.value) : std::nullopt;
  }
  [[nodiscard]] std::size_t size() const { return size_; }

private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t value = 0;
    bool used = false;
  };

  // The slot holding `key`, or the empty one where it would go.
  static std::size_t place(const std::vector<Slot>& table, std::uint64_t key) {
    // The low bits of a string hash are as good as its high ones; mixed
    // anyway, for keys that are not hashes.
    std::size_t i = (key ^ (key >> 29)) & (table.size() - 1);
    while (table[i].used && table[i].key != key) i = (i + 1) & (table.size() - 1);
    return i;
  }

  void grow() {
    std::vector<Slot> table(slots_.empty() ? 64 : slots_.size() * 2);
    for (const Slot& slot : slots_) {
      if (slot.used) table[place(table, slot.key)] = slot;
    }
    slots_ = std::move(table);
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace lumbrin
