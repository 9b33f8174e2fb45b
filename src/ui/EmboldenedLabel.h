#pragma once

#include <QLabel>

// A label drawn in the bold of its font's regular face: the outlines of the regular face, widened
// by a stroke of their own colour, as FreeType emboldens a face that has no bold. The CJK faces
// come as a regular and a bold file, and the bold one costs the running terminal some 2.6 MiB of
// tables (character map, metrics, layout) as soon as one glyph of it is drawn, for the one caption
// that is bold.
class EmboldenedLabel : public QLabel
{
public:
    using QLabel::QLabel;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The stroke's width for the font's size: FreeType's own emboldening widens by about a 24th of
    // the size; a bold face's strokes are thicker still.
    qreal strokeWidth() const;
};
