#pragma once

#include <QByteArray>
#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>

// The pictures of the forms: SVG sources bundled under ":/pictures", rendered at the size they are
// shown at times the screen's device pixel ratio, so they stay crisp at any scale.
namespace Pictures {

// name is the file name under ":/pictures" ("btn_welcome.svg"; ".svg" may be left out). The pixmap
// has size × dpr pixels and devicePixelRatio dpr; renders are cached. A name that is not among the
// pictures gives a null pixmap.
QPixmap pixmap(const QString& name, QSize size, qreal dpr);

// The application and tray icon, rendered crisp at whatever size it is shown (the usual tray and
// title-bar sizes are its available sizes).
QIcon appIcon();

// The JPEG bytes of the silhouette shown until the staff photo arrives.
QByteArray placeholderPhotoJpeg();

} // namespace Pictures
