/*
 * Draws the text as the regular face's outline, filled and stroked in the foreground colour so it
 * looks bold; both size hints add the stroke's width so the widened text is not clipped.
 */
#include "EmboldenedLabel.h"

#include <QFontInfo>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

qreal EmboldenedLabel::strokeWidth() const
{
    // At 24 pixels the stroke is 2; half of it lies outside the outline, so each glyph edge moves
    // out by 1 and the hints add 2 pixels.
    return QFontInfo(font()).pixelSize() / 12.0;
}

QSize EmboldenedLabel::sizeHint() const
{
    return QLabel::sizeHint() + QSize(int(std::ceil(strokeWidth())), 0);
}

QSize EmboldenedLabel::minimumSizeHint() const
{
    return QLabel::minimumSizeHint() + QSize(int(std::ceil(strokeWidth())), 0);
}

void EmboldenedLabel::paintEvent(QPaintEvent*)
{
    const QString shown = text();
    if (shown.isEmpty())
        return;
    const QFontMetricsF metrics(font());
    const QRectF box = contentsRect();
    const qreal stroke = strokeWidth();
    // Where QLabel puts a single line of plain text: left, centred in height.
    const QPointF baseline(box.left() + stroke / 2,
                           box.top() + (box.height() - metrics.height()) / 2 + metrics.ascent());
    QPainterPath outline;
    outline.addText(baseline, font(), shown);
    const QColor colour = palette().color(foregroundRole());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(colour);
    painter.drawPath(outline);
}
