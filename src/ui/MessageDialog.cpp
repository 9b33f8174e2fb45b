/*
 * Builds a fixed-size box from an optional style icon, a read-only selectable text view and one OK
 * button, then sizes the text view from a measuring document before the box is shown. fitText
 * takes the text's natural width within the screen's limits and wraps the text to that width to
 * get a height. When that height is more than the screen allows, the view gets a permanent
 * vertical scroll bar.
 */
#include "MessageDialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTextDocument>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kMinTextWidth = 240;
constexpr int kMaxTextWidth = 720;

QStyle::StandardPixmap pixmapOf(MessageDialog::Icon icon)
{
    return icon == MessageDialog::Icon::Critical ? QStyle::SP_MessageBoxCritical : QStyle::SP_MessageBoxInformation;
}

} // namespace

MessageDialog::MessageDialog(Icon icon, const QString& caption, const QString& text, QWidget* parent)
    : QDialog(parent), m_text(new QPlainTextEdit(this)), m_ok(nullptr)
{
    setObjectName(QStringLiteral("messageBox"));
    setWindowTitle(caption);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    auto* layout = new QGridLayout(this);
    // The dialog takes the size of its contents and cannot be resized, so the fixed size fitText
    // gives the text view decides the box's size.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    if (icon != Icon::None) {
        auto* iconLabel = new QLabel(this);
        iconLabel->setObjectName(QStringLiteral("messageIcon"));
        const int extent = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
        iconLabel->setPixmap(style()->standardIcon(pixmapOf(icon), nullptr, this).pixmap(extent, extent));
        layout->addWidget(iconLabel, 0, 0, Qt::AlignTop);
    }

    m_text->setObjectName(QStringLiteral("messageText"));
    m_text->setReadOnly(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_text->setFrameShape(QFrame::NoFrame);
    m_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_text->setFocusPolicy(Qt::ClickFocus);
    // Reads as the box's own text, not as an edit field.
    QPalette pal = m_text->palette();
    pal.setColor(QPalette::Base, palette().color(QPalette::Window));
    m_text->setPalette(pal);
    m_text->setPlainText(text);
    layout->addWidget(m_text, 0, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons, 1, 0, 1, 2);

    fitText(text);
    // Focus on OK, so Enter or Space closes the box at once; the text takes focus only on a click.
    m_ok->setFocus();
}

QString MessageDialog::text() const
{
    return m_text->toPlainText();
}

QSize MessageDialog::maxTextSize(const QRect& available)
{
    // Room is left for the icon, the button, the margins and the window frame.
    return {std::clamp(available.width() - 160, kMinTextWidth, kMaxTextWidth), std::max(available.height() - 200, 80)};
}

void MessageDialog::fitText(const QString& text)
{
    const QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    // Without a screen, the bound is the one for 1024 by 768, that is 720 by 568.
    const QSize bound = maxTextSize(screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768));

    // The same layout rules as the view's own document, measured before it is shown.
    QTextDocument probe;
    probe.setDefaultFont(m_text->font());
    probe.setDocumentMargin(m_text->document()->documentMargin());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    probe.setDefaultTextOption(option);
    probe.setPlainText(text);

    // One pixel over the rounded ideal width keeps the longest line from wrapping; a text 100.3
    // wide gives 102, raised to the 240 minimum.
    int width = std::clamp(int(std::ceil(probe.idealWidth())) + 1, kMinTextWidth, bound.width());
    probe.setTextWidth(width);
    // A little slack: the view lays out line by line and may round differently.
    int height = int(std::ceil(probe.size().height())) + m_text->fontMetrics().descent();
    if (height > bound.height()) {
        height = bound.height();
        m_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        // The scroll bar takes its width from inside the view, so the view widens by that much and
        // the text keeps the width it was measured at.
        width += m_text->verticalScrollBar()->sizeHint().width();
    } else {
        m_text->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    }
    m_text->setFixedSize(width, height);
}
