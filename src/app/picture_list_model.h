#pragma once
// The picture list's model: the rows of a PictureRows store, shown in
// blocks. Workers append to the store at their own pace; a timer here tells
// the view of the rows added since its last tick, so the GUI thread lays out
// and paints the list a bounded number of times a second, however fast rows
// come.
//
// Thread contract: GUI thread only. The store's rows never shrink behind the
// model's back: clearing and changing rows go through clear() and setCell().

#include <QAbstractTableModel>
#include <QString>
#include <memory>

#include "app/picture_rows.h"

class QTimer;

namespace lumbrin {

class PictureListModel final : public QAbstractTableModel {
  Q_OBJECT
public:
  // Ticks a second at most: the rows a worker appends reach the view within
  // this interval.
  static constexpr int kSyncIntervalMs = 40;

  explicit PictureListModel(std::shared_ptr<PictureRows> rows, QObject* parent = nullptr);

  [[nodiscard]] int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  [[nodiscard]] int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation,
                                    int role = Qt::DisplayRole) const override;
  [[nodiscard]] Qt::ItemFlags flags(const QModelIndex& index) const override;

  // The text of a cell the view shows; empty out of range.
  [[nodiscard]] QString text(int row, int column) const;
  // Tells the view of the rows appended since the last call, in one block.
  void sync();
  void clear();
  void setCell(int row, int column, LocalText text);

private:
  std::shared_ptr<PictureRows> rows_;
  int shown_ = 0;  // rows the view knows of; never more than the store holds
  QTimer* timer_ = nullptr;
};

}  // namespace lumbrin
