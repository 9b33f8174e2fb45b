#include "Pictures.h"

#include <QFile>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cmath>

// Q_INIT_RESOURCE must not be called from inside a namespace.
static void initPictureResources()
{
    Q_INIT_RESOURCE(pictures);
}

namespace Pictures {

namespace {

// The resources live in a static library, whose registration code the linker drops unless
// something refers to it.
void ensureResources()
{
    static const bool done = [] {
        initPictureResources();
        return true;
    }();
    Q_UNUSED(done);
}

QString resourcePath(const QString& name)
{
    QString file = name;
    if (!file.contains(QLatin1Char('.')))
        file += QLatin1String(".svg");
    return QStringLiteral(":/pictures/") + file;
}

QPixmap render(const QString& path, QSize size, qreal dpr)
{
    QSvgRenderer renderer(path);
    if (!renderer.isValid())
        return {};
    const QSize device(std::max(1, int(std::lround(size.width() * dpr))),
                       std::max(1, int(std::lround(size.height() * dpr))));
    QImage image(device, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Stretched to the box, as the forms show their pictures.
        renderer.setAspectRatioMode(Qt::IgnoreAspectRatio);
        renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(device)));
    }
    image.setDevicePixelRatio(dpr);
    return QPixmap::fromImage(std::move(image));
}

} // namespace

QPixmap pixmap(const QString& name, QSize size, qreal dpr)
{
    ensureResources();
    if (size.isEmpty() || !(dpr > 0))
        return {};
    // GUI thread only, like every picture user; a handful of entries per form.
    static QHash<QString, QPixmap> cache;
    const QString key = QStringLiteral("%1|%2x%3|%4").arg(name).arg(size.width()).arg(size.height()).arg(dpr);
    const auto found = cache.constFind(key);
    if (found != cache.constEnd())
        return *found;
    const QString path = resourcePath(name);
    QPixmap result = QFile::exists(path) ? render(path, size, dpr) : QPixmap();
    cache.insert(key, result);
    return result;
}

QIcon appIcon()
{
    ensureResources();
    QIcon icon;
    for (const int side : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(pixmap(QStringLiteral("app_icon.svg"), QSize(side, side), 1.0));
    return icon;
}

QByteArray placeholderPhotoJpeg()
{
    ensureResources();
    QFile file(QStringLiteral(":/pictures/placeholder_photo.jpg"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace Pictures
