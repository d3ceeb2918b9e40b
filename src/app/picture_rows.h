#pragma once
// The rows of the picture list, shared by the window and its workers.
//
// Workers append and read rows here directly, without a round trip to the
// GUI thread; the window's model (picture_list_model.h) shows them in
// blocks. Every worker operation names the requesting thread's cancel token
// and is refused once that token is cancelled (append -1, reads empty or 0),
// or once the store is closed (the window has gone). The token is checked
// under the store's lock, so a thread that ends a worker and then calls
// settle() knows: every row the worker appended before is in the store, and
// none can follow.
//
// Thread contract: append, count, cell and range from any thread; clear,
// set, settle, close, size and peek on the GUI thread (the rows shrink and
// change only there, so the GUI thread can rely on size() between two of
// its own calls).

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "base/cancel.h"
#include "base/text.h"

namespace lumbrin {

class PictureRows {
public:
  static constexpr int kColumns = 3;
  using Row = std::array<LocalText, kColumns>;

  // Appends `row` at the end; its 0-based index, or -1 when refused.
  [[nodiscard]] int append(const CancelToken* token, Row row);
  // Refused (0, empty) like append; out-of-range rows and columns read empty.
  [[nodiscard]] int count(const CancelToken* token) const;
  [[nodiscard]] LocalText cell(const CancelToken* token, int row, int column) const;
  // The cells of each existing row of [first, first + n), read in one step.
  [[nodiscard]] std::vector<std::vector<LocalText>> range(const CancelToken* token, int first, int n) const;

  // GUI thread.
  void clear();
  // False when the row or column does not exist.
  bool set(int row, int column, LocalText text);
  // Returns once no append that had started before the call is still under
  // way: after a token is cancelled, settle() makes its refusal final.
  void settle() const;
  // Every later worker operation is refused.
  void close();
  [[nodiscard]] int size() const;
  // The cell as it is; empty out of range. Not refused when closed.
  [[nodiscard]] LocalText peek(int row, int column) const;

private:
  [[nodiscard]] bool refused(const CancelToken* token) const {
    return closed_ || (token != nullptr && token->cancelled());
  }

  mutable std::mutex mutex_;
  // A deque: growing never moves the rows, so 100,000 of them never need
  // twice their memory at once.
  std::deque<Row> rows_;
  bool closed_ = false;
};

}  // namespace lumbrin
