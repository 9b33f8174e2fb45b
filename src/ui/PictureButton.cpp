/*
 * A button painted only from the normal or the hover picture at its own size and pixel ratio;
 * entering and leaving flip the hover flag and repaint it, and it never takes keyboard focus, so a
 * click leaves focus where it was.
 */
#include "PictureButton.h"

#include "Pictures.h"

#include <QPainter>

PictureButton::PictureButton(const QString& objectName, const QString& normalPicture, const QString& hoverPicture,
                             QWidget* parent)
    : QAbstractButton(parent), m_normal(normalPicture), m_hover(hoverPicture)
{
    setObjectName(objectName);
    setFocusPolicy(Qt::NoFocus);
}

void PictureButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.drawPixmap(rect(), Pictures::pixmap(m_hovered ? m_hover : m_normal, size(), devicePixelRatioF()));
}

void PictureButton::enterEvent(QEnterEvent* event)
{
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void PictureButton::leaveEvent(QEvent* event)
{
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}
