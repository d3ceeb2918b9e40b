#pragma once
// The picture list's thumbnail tooltips: hovering a row shows its
// thumbnail, fetched once on a worker thread through the gallery core's
// ThumbnailCache; a thumbnail that cannot be had shows nothing.
//
// Thread contract: a ThumbnailTips lives on the GUI thread with its list.
// Its fetch threads hold the host and the cache, never the object itself;
// they report back through the host (refused once the window has gone).
// endFetches() ends them (their requests in flight abort).

#include <QObject>
#include <QPoint>
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "gallery/thumbnail_cache.h"
#include "threads/thread_start.h"

class QTreeView;

namespace lumbrin {

class GuiHost;

// Longest side of a thumbnail as shown, in pixels.
inline constexpr int kThumbnailTipSide = 240;

// The tooltip's rich text for an image in `bytes`: the image scaled down to
// kThumbnailTipSide at most and embedded as PNG data. Empty when the bytes
// hold no JPEG, PNG, GIF, BMP or WebP image, or one of absurd dimensions.
// Any thread.
[[nodiscard]] QString ThumbnailTipText(const ByteBuffer& bytes);

class ThumbnailTips : public QObject {
  Q_OBJECT
public:
  ThumbnailTips(QTreeView* list, std::shared_ptr<GuiHost> host, QObject* parent = nullptr);
  ~ThumbnailTips() override;

  [[nodiscard]] ThumbnailCache& cache() { return *cache_; }
  // GUI thread, from a fetch thread through the host: the fetch of `url`
  // has ended with `tip` (null: no thumbnail).
  void arrived(const std::string& url, const std::shared_ptr<const QString>& tip);
  void endFetches();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void hover(const QPoint& viewportPos, const QPoint& globalPos);
  void startFetch(const std::string& url);

  QTreeView* list_;
  QObject* viewport_;  // the list's viewport, watched for hovers
  std::shared_ptr<GuiHost> host_;
  std::shared_ptr<ThumbnailCache> cache_;
  std::vector<ThreadHandle> fetches_;
  // The row under the cursor waiting for its thumbnail.
  std::string waitingUrl_;
  int waitingRow_ = -1;
  QPoint waitingGlobalPos_;
};

}  // namespace lumbrin
