#include "app/thumbnail_tips.h"

#include <QBuffer>
#include <QByteArray>
#include <QCursor>
#include <QEvent>
#include <QHelpEvent>
#include <QImage>
#include <QImageReader>
#include <QToolTip>
#include <QTreeView>
#include <algorithm>
#include <exception>

#include "app/gui_host.h"
#include "app/main_window.h"
#include "gallery/host.h"
#include "gallery/service.h"
#include "text/charset.h"

namespace lumbrin {
namespace {

// Beyond this a "thumbnail" is no thumbnail; refused before decoding.
constexpr int kMaxSourceSide = 8192;

// The plain raster formats a thumbnail comes in; whatever other reader
// plugins are installed (vector or document formats) never see service data.
bool IsThumbnailFormat(const QByteArray& format) {
  static const char* const kFormats[] = {"jpeg", "jpg", "png", "gif", "bmp", "webp"};
  for (const char* f : kFormats) {
    if (format == f) return true;
  }
  return false;
}

// The whole row of `index` in the view's viewport: the tooltip stays while
// the cursor moves along the row.
QRect RowRect(const QTreeView& view, const QModelIndex& index) {
  const QRect cell = view.visualRect(index);
  return QRect(0, cell.top(), view.viewport()->width(), cell.height());
}

}  // namespace

QString ThumbnailTipText(const ByteBuffer& bytes) {
  QByteArray data(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&buffer);
  if (!IsThumbnailFormat(reader.format().toLower())) return {};
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty() || size.width() > kMaxSourceSide || size.height() > kMaxSourceSide)
    return {};
  if (std::max(size.width(), size.height()) > kThumbnailTipSide) {
    reader.setScaledSize(size.scaled(kThumbnailTipSide, kThumbnailTipSide, Qt::KeepAspectRatio));
  }
  const QImage image = reader.read();
  if (image.isNull()) return {};
  QByteArray png;
  QBuffer out(&png);
  if (!out.open(QIODevice::WriteOnly) || !image.save(&out, "PNG")) return {};
  return QStringLiteral("<img src=\"data:image/png;base64,%1\" width=\"%2\" height=\"%3\">")
      .arg(QString::fromLatin1(png.toBase64()))
      .arg(image.width())
      .arg(image.height());
}

ThumbnailTips::ThumbnailTips(QTreeView* list, std::shared_ptr<GuiHost> host, QObject* parent)
    : QObject(parent),
      list_(list),
      viewport_(list->viewport()),
      host_(std::move(host)),
      cache_(std::make_shared<ThumbnailCache>()) {
  viewport_->installEventFilter(this);
}

ThumbnailTips::~ThumbnailTips() {
  endFetches();
}

void ThumbnailTips::endFetches() {
  for (const ThreadHandle& fetch : fetches_) {
    if (fetch) fetch->end();
  }
  fetches_.clear();
}

bool ThumbnailTips::eventFilter(QObject* watched, QEvent* event) {
  // Compared with the pointer kept at the start: the viewport's last events
  // arrive while the list is being destroyed, when it must not be called.
  if (watched == viewport_) {
    if (event->type() == QEvent::ToolTip) {
      const auto* help = static_cast<QHelpEvent*>(event);
      hover(help->pos(), help->globalPos());
      return true;  // the list has no tooltips of its own
    }
    if (event->type() == QEvent::Leave) waitingRow_ = -1;
  }
  return QObject::eventFilter(watched, event);
}

void ThumbnailTips::hover(const QPoint& viewportPos, const QPoint& globalPos) {
  waitingRow_ = -1;
  const QModelIndex item = list_->indexAt(viewportPos);
  const std::string url =
      item.isValid() ? Utf16ToLocal(item.siblingAtColumn(kColumnThumbnail).data().toString().toStdU16String())
                     : std::string();
  if (url.empty() || !IsWebAddress(url)) {
    QToolTip::hideText();
    return;
  }
  const ThumbnailCache::Lookup found = cache_->lookup(url);
  switch (found.status) {
    case ThumbnailCache::Status::Ready:
      QToolTip::showText(globalPos, *std::static_pointer_cast<const QString>(found.image), list_->viewport(),
                         RowRect(*list_, item));
      return;
    case ThumbnailCache::Status::Fetch:
      startFetch(url);
      [[fallthrough]];
    case ThumbnailCache::Status::Pending:
      QToolTip::hideText();
      waitingUrl_ = url;
      waitingRow_ = item.row();
      waitingGlobalPos_ = globalPos;
      return;
    case ThumbnailCache::Status::Failed:
      QToolTip::hideText();
      return;
  }
}

void ThumbnailTips::startFetch(const std::string& url) {
  std::erase_if(fetches_, [](const ThreadHandle& h) { return !h || h->finished(); });
  ThreadHandle fetch = StartThread(
      [host = host_, cache = cache_, url](std::int32_t) -> std::int32_t {
        std::shared_ptr<const QString> tip;
        try {
          if (auto bytes = FetchThumbnail(*host, url, cache->limits().maxFetchBytes)) {
            QString text = ThumbnailTipText(*bytes);
            if (!text.isEmpty()) tip = std::make_shared<const QString>(std::move(text));
          }
        } catch (const std::exception&) {
          tip.reset();  // quietly no thumbnail
        }
        if (tip) {
          const auto cost = static_cast<std::size_t>(tip->size()) * sizeof(QChar);
          cache->finish(url, tip, cost);
        } else {
          cache->fail(url);
        }
        (void)host->runOnWindow([&url, &tip](MainWindow& w) { w.thumbnailArrived(url, tip); });
        return 0;
      },
      0);
  if (!fetch) {
    cache_->fail(url);
    return;
  }
  fetches_.push_back(std::move(fetch));
}

void ThumbnailTips::arrived(const std::string& url, const std::shared_ptr<const QString>& tip) {
  if (tip == nullptr || waitingRow_ < 0 || url != waitingUrl_) return;
  const int row = waitingRow_;
  waitingRow_ = -1;
  // Only while the cursor still rests on that row.
  const QPoint pos = list_->viewport()->mapFromGlobal(QCursor::pos());
  const QModelIndex item = list_->indexAt(pos);
  if (!item.isValid() || item.row() != row) return;
  QToolTip::showText(waitingGlobalPos_, *tip, list_->viewport(), RowRect(*list_, item));
}

}  // namespace lumbrin
