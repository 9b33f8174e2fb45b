/*
 * Shows either a named picture, fetched from Pictures at the widget's size and pixel ratio, or its
 * own copy of a bitmap; setting one clears the other. Mouse events are ignored, and so reach the
 * parent, unless the matching kind was switched on.
 */
#include "ImageBox.h"

#include "Pictures.h"

#include <QMouseEvent>
#include <QPainter>

ImageBox::ImageBox(const QString& objectName, QWidget* parent) : QWidget(parent)
{
    setObjectName(objectName);
    setAttribute(Qt::WA_NoSystemBackground);
}

void ImageBox::setPictureName(const QString& name)
{
    m_pictureName = name;
    m_image = {};
    update();
}

void ImageBox::setImage(const QImage& image)
{
    m_image = image.copy();
    m_pictureName.clear();
    update();
}

void ImageBox::setHoverEvents(bool on)
{
    m_hoverEvents = on;
    setMouseTracking(on);
}

void ImageBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!m_pictureName.isEmpty())
        painter.drawPixmap(rect(), Pictures::pixmap(m_pictureName, size(), devicePixelRatioF()));
    else if (!m_image.isNull())
        painter.drawImage(rect(), m_image);
}

void ImageBox::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_hoverEvents) {
        event->ignore();
        return;
    }
    emit mouseMoved();
}

void ImageBox::mousePressEvent(QMouseEvent* event)
{
    // With neither presses nor clicks wanted, the press goes up to the parent; otherwise it is
    // remembered, so a later release can count as a click.
    if (!m_pressEvents && !m_clickEvents) {
        event->ignore();
        return;
    }
    m_pressedInside = true;
    if (m_pressEvents)
        emit pressed(event);
}

void ImageBox::mouseReleaseEvent(QMouseEvent* event)
{
    if (!m_clickEvents) {
        m_pressedInside = false;
        event->ignore();
        return;
    }
    // A click needs the press on this box, the left button and a release still inside it; dragging
    // out before letting go clicks nothing.
    const bool click =
        m_pressedInside && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressedInside = false;
    if (click)
        emit clicked();
}
