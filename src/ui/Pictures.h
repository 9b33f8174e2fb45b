#pragma once

#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>

#include <map>
#include <optional>
#include <thread>
#include <vector>

// The pictures of the forms: SVG sources bundled under ":/pictures", rendered at the size they are
// shown at times the screen's device pixel ratio, so they stay crisp at any scale.
namespace Pictures {

// name is the file name under ":/pictures" ("btn_welcome.svg"; ".svg" may be left out). The pixmap
// has size × dpr pixels and devicePixelRatio dpr; renders are cached. A name that is not among the
// pictures gives a null pixmap.
QPixmap pixmap(const QString& name, QSize size, qreal dpr);

// Renders pictures on a thread of its own while the start-up goes on, so that the form that shows
// them first finds them done: pixmap() waits for the thread and takes its renders. Made by the
// GUI thread, after the application object; its end waits for the thread.
struct Picture
{
    QString name;
    QSize size;
};
class Prerender
{
public:
    Prerender(std::vector<Picture> pictures, qreal dpr);
    ~Prerender();
    Prerender(const Prerender&) = delete;
    Prerender& operator=(const Prerender&) = delete;

    // The render of a picture, once the thread is done; nothing when it was not asked for at that
    // size and ratio, or was taken already.
    std::optional<QImage> take(const QString& name, QSize size, qreal dpr);
    void wait();

private:
    std::map<QString, QImage> m_done;
    std::thread m_worker;
};

// Waits for the thread of the Prerender that lives, if any: before an exit that does not return.
void waitForPrerender();

// The application and tray icon, rendered crisp at whatever size it is shown (the usual tray and
// title-bar sizes are its available sizes).
QIcon appIcon();

// The JPEG bytes of the silhouette shown until the staff photo arrives.
QByteArray placeholderPhotoJpeg();

} // namespace Pictures
