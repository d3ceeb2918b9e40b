/*
 * Keeps the list's rows in a deque behind one mutex, which every method takes, so each call sees
 * the store in one consistent state. The worker calls (append, count, cell, range) check refused()
 * under that same lock, which is what lets settle(), by merely acquiring and releasing the mutex,
 * wait out any append already past its check.
 */
#include "app/picture_rows.h"

#include <algorithm>
#include <utility>

namespace lumbrin {

int PictureRows::append(const CancelToken* token, Row row) {
  std::lock_guard lock(mutex_);
  if (refused(token)) return -1;
  rows_.push_back(std::move(row));
  return static_cast<int>(rows_.size()) - 1;
}

int PictureRows::count(const CancelToken* token) const {
  std::lock_guard lock(mutex_);
  return refused(token) ? 0 : static_cast<int>(rows_.size());
}

LocalText PictureRows::cell(const CancelToken* token, int row, int column) const {
  std::lock_guard lock(mutex_);
  // A refusal or a bad index gives an empty LocalText, which a caller cannot tell from an empty
  // cell.
  if (refused(token) || row < 0 || row >= static_cast<int>(rows_.size()) || column < 0 || column >= kColumns)
    return {};
  return rows_[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
}

std::vector<std::vector<LocalText>> PictureRows::range(const CancelToken* token, int first, int n) const {
  std::vector<std::vector<LocalText>> result;
  std::lock_guard lock(mutex_);
  if (refused(token)) return result;
  // Bounds are computed in long long so first + n cannot overflow int: with first -5, n 10 and 100
  // rows, begin is 0 and end is 5, giving rows 0 to 4.
  const long long total = static_cast<long long>(rows_.size());
  const long long begin = std::max(first, 0);
  const long long end = std::min(total, static_cast<long long>(first) + std::max(n, 0));
  if (begin >= end) return result;
  result.reserve(static_cast<std::size_t>(end - begin));
  for (long long i = begin; i < end; ++i) {
    const Row& row = rows_[static_cast<std::size_t>(i)];
    // Each row is copied into its own vector, so the result stays valid after the lock is released
    // and the store changes.
    result.emplace_back(row.begin(), row.end());
  }
  return result;
}

void PictureRows::clear() {
  std::deque<Row> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(rows_);
  }
  // Freed outside the lock: a listing appending meanwhile does not wait.
}

bool PictureRows::set(int row, int column, LocalText text) {
  std::lock_guard lock(mutex_);
  if (row < 0 || row >= static_cast<int>(rows_.size()) || column < 0 || column >= kColumns) return false;
  rows_[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)] = std::move(text);
  return true;
}

void PictureRows::settle() const {
  // The empty body is the point: acquiring the lock waits for any call that still holds it to
  // finish.
  std::lock_guard lock(mutex_);
}

void PictureRows::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

int PictureRows::size() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(rows_.size());
}

LocalText PictureRows::peek(int row, int column) const {
  std::lock_guard lock(mutex_);
  if (row < 0 || row >= static_cast<int>(rows_.size()) || column < 0 || column >= kColumns) return {};
  return rows_[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
}

}  // namespace lumbrin
