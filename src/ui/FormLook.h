#pragma once

#include <QColor>
#include <QFont>

class QWidget;

// The look the forms share: where a form opens, its background, and the Chinese face of its text.
namespace FormLook {

// The Song face (SimSun) where a Windows font set is installed, else the CJK face of the Linux
// desktop: the sans-serif one, or the serif one where the form shows Song as a serif.
enum class CjkFace
{
    Sans,
    Serif,
};
QFont cjkFont(CjkFace face, int pixelSize, bool bold = false);

// The application's default font falls back to the forms' own Chinese face, whatever the
// session's language. In a C or English session fontconfig would fall back to the Japanese
// variant of the same font file, so that every Chinese text in the default font would load a
// second face of that file beside the forms' own (its tables and every glyph again): memory
// that a Chinese session never spends.
void useCjkFallback();

// The widget's own background, filled with colour (the forms are white).
void fillBackground(QWidget* widget, QColor colour = Qt::white);

// Moves the window to the middle of its screen's available area (the primary screen's while it
// has none yet), for a window of the given size or its own.
void centreOnScreen(QWidget* window);
void centreOnScreen(QWidget* window, QSize size);

} // namespace FormLook
