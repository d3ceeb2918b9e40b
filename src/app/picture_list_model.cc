/*
 * Presents the shared PictureRows store to a view as a flat three-column table whose row count is
 * shown_, not the store's size. A timer started in the constructor calls sync() every
 * kSyncIntervalMs and announces all rows appended since the last tick in one insert block. clear()
 * and setCell() change the store and tell the view in the same call, so shown_ never exceeds what
 * the store holds.
 */
#include "app/picture_list_model.h"

#include <QTimer>
#include <utility>

#include "gallery/host.h"
#include "text/charset.h"

namespace lumbrin {

PictureListModel::PictureListModel(std::shared_ptr<PictureRows> rows, QObject* parent)
    : QAbstractTableModel(parent), rows_(std::move(rows)), timer_(new QTimer(this)) {
  connect(timer_, &QTimer::timeout, this, &PictureListModel::sync);
  timer_->start(kSyncIntervalMs);
}

int PictureListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : shown_;
}

int PictureListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : PictureRows::kColumns;
}

QString PictureListModel::text(int row, int column) const {
  // Bounded by shown_ rather than the store, so a row appended but not yet announced reads empty;
  // peek() handles a bad column.
  if (row < 0 || row >= shown_) return {};
  return QString::fromStdU16String(LocalToUtf16(rows_->peek(row, column)));
}

QVariant PictureListModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid()) return {};
  return text(index.row(), index.column());
}

QVariant PictureListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case kColumnId:
      return QStringLiteral("ID");
    case kColumnThumbnail:
      return QString::fromUtf8("图片url");
    case kColumnFileName:
      return QString::fromUtf8("图片文件名");
    default:
      return {};
  }
}

Qt::ItemFlags PictureListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

void PictureListModel::sync() {
  const int count = rows_->size();
  // Example: with shown_ at 3 and 10 rows in the store, rows 3 to 9 are inserted in one block;
  // with no new rows nothing is signalled.
  if (count <= shown_) return;
  beginInsertRows(QModelIndex(), shown_, count - 1);
  shown_ = count;
  endInsertRows();
}

void PictureListModel::clear() {
  beginResetModel();
  rows_->clear();
  shown_ = 0;
  endResetModel();
}

void PictureListModel::setCell(int row, int column, LocalText text) {
  // The store changes even for a row the view has not been told of yet; only rows it knows get
  // dataChanged, and an unannounced row shows its new text once sync() inserts it.
  if (!rows_->set(row, column, std::move(text)) || row >= shown_) return;
  const QModelIndex changed = index(row, column);
  emit dataChanged(changed, changed, {Qt::DisplayRole});
}

}  // namespace lumbrin
