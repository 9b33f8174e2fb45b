#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

// An image component of a form: a picture stretched over the widget, either one of the
// program's SVG pictures (rendered crisp at the screen's scale) or a bitmap such as the staff
// photo. The mouse events the forms use are signals; a box with no handler connected lets
// the event go up to the form, as an image without an event of its own would.
class ImageBox : public QWidget
{
    Q_OBJECT
public:
    explicit ImageBox(const QString& objectName, QWidget* parent);

    void setPictureName(const QString& name);
    // Keeps its own copy of the picture.
    void setImage(const QImage& image);
    const QImage& image() const { return m_image; }

    // Mouse moves reach mouseMoved() without a button held (hover).
    void setHoverEvents(bool on);
    void setPressEvents(bool on) { m_pressEvents = on; }
    void setClickEvents(bool on) { m_clickEvents = on; }

signals:
    void mouseMoved();
    void pressed(QMouseEvent* event);
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString m_pictureName;
    QImage m_image;
    bool m_hoverEvents = false;
    bool m_pressEvents = false;
    bool m_clickEvents = false;
    bool m_pressedInside = false;
};
