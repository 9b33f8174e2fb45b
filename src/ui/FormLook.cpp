#include "FormLook.h"

#include <QFontInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>

namespace FormLook {

namespace {

// The Chinese sans-serif faces of the Linux desktop, the pictures' texts' own.
const QStringList& linuxSansFamilies()
{
    static const QStringList families = {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Micro Hei")};
    return families;
}

} // namespace

QFont cjkFont(CjkFace face, int pixelSize, bool bold)
{
    QStringList families = {QStringLiteral("SimSun"), QStringLiteral("宋体"), QStringLiteral("NSimSun")};
    if (face == CjkFace::Serif)
        families << QStringLiteral("Noto Serif CJK SC");
    families << linuxSansFamilies();
    QFont font;
    font.setFamilies(families);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

void useCjkFallback()
{
    QFont font = QGuiApplication::font();
    // The face the default font stands for now ("Sans Serif" is none), which keeps every text
    // that it has glyphs for.
    QStringList families = {QFontInfo(font).family()};
    families << linuxSansFamilies();
    font.setFamilies(families);
    QGuiApplication::setFont(font);
}

void fillBackground(QWidget* widget, QColor colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

void centreOnScreen(QWidget* window)
{
    centreOnScreen(window, window->size());
}

void centreOnScreen(QWidget* window, QSize size)
{
    const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    window->move(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size, screen->availableGeometry()).topLeft());
}

} // namespace FormLook
