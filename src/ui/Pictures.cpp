#include "Pictures.h"

#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cmath>
#include <optional>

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

QString cacheKey(const QString& name, QSize size, qreal dpr)
{
    return QStringLiteral("%1|%2x%3|%4").arg(name).arg(size.width()).arg(size.height()).arg(dpr);
}

// Any thread: an SVG renders into a QImage without the GUI thread.
QImage render(const QString& path, QSize size, qreal dpr)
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
    return image;
}

QImage renderByName(const QString& name, QSize size, qreal dpr)
{
    const QString path = resourcePath(name);
    return QFile::exists(path) ? render(path, size, dpr) : QImage();
}

Prerender* s_prerender = nullptr;

} // namespace

Prerender::Prerender(std::vector<Picture> pictures, qreal dpr)
{
    ensureResources();
    m_worker = std::thread([this, pictures = std::move(pictures), dpr] {
        for (const Picture& picture : pictures) {
            if (!picture.size.isEmpty() && dpr > 0)
                m_done.emplace(cacheKey(picture.name, picture.size, dpr),
                               renderByName(picture.name, picture.size, dpr));
        }
    });
    s_prerender = this;
}

Prerender::~Prerender()
{
    if (s_prerender == this)
        s_prerender = nullptr;
    wait();
}

void Prerender::wait()
{
    if (m_worker.joinable())
        m_worker.join();
}

void waitForPrerender()
{
    if (s_prerender)
        s_prerender->wait();
}

std::optional<QImage> Prerender::take(const QString& name, QSize size, qreal dpr)
{
    wait();
    const auto found = m_done.find(cacheKey(name, size, dpr));
    if (found == m_done.end())
        return std::nullopt;
    QImage image = std::move(found->second);
    m_done.erase(found);
    return image;
}

QPixmap pixmap(const QString& name, QSize size, qreal dpr)
{
    ensureResources();
    if (size.isEmpty() || !(dpr > 0))
        return {};
    // GUI thread only, like every picture user; a handful of entries per form.
    static QHash<QString, QPixmap> cache;
    const QString key = cacheKey(name, size, dpr);
    const auto found = cache.constFind(key);
    if (found != cache.constEnd())
        return *found;
    std::optional<QImage> image = s_prerender ? s_prerender->take(name, size, dpr) : std::nullopt;
    if (!image)
        image = renderByName(name, size, dpr);
    QPixmap result = image->isNull() ? QPixmap() : QPixmap::fromImage(std::move(*image));
    cache.insert(key, result);
    return result;
}

namespace {

// Renders a picture only at the sizes asked for, when they are asked for: the tray and the title
// bar ask for one or two, and a start renders nothing the login dialog does not show.
class PictureIconEngine : public QIconEngine
{
public:
    explicit PictureIconEngine(QString name) : m_name(std::move(name)) {}

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode, QIcon::State, qreal scale) override
    {
        return Pictures::pixmap(m_name, size, scale);
    }
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, scaledPixmap(rect.size(), mode, state, dpr));
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        QList<QSize> sizes;
        for (const int side : {16, 22, 24, 32, 48, 64, 128, 256})
            sizes << QSize(side, side);
        return sizes;
    }
    QIconEngine* clone() const override { return new PictureIconEngine(m_name); }

private:
    QString m_name;
};

} // namespace

QIcon appIcon()
{
    ensureResources();
    return QIcon(new PictureIconEngine(QStringLiteral("app_icon.svg")));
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
