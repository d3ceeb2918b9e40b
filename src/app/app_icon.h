#pragma once
// The picture of the window and of its tray icon, drawn by the program itself
// (nothing is loaded from disk). The installed icons are rendered from the
// same drawing at build time (packaging/render_icon.cc).

#include <QIcon>
#include <QImage>

namespace lumbrin {

// GUI thread (needs a QGuiApplication).
// `size` x `size` pixels; the drawing is made on a 64 x 64 grid and scaled.
[[nodiscard]] QImage MakeAppIconImage(int size = 64);
[[nodiscard]] QIcon MakeAppIcon();

}  // namespace lumbrin
