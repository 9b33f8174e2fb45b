#include "TrayNotifier.h"

#include "MessageDialog.h"

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

BalloonWindow::BalloonWindow()
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), m_title(new QLabel(this)),
      m_text(new QLabel(this)), m_hideTimer(new QTimer(this))
{
    setObjectName(QStringLiteral("balloon"));
    // A name of its own, so that a desktop without a tray can still be checked from outside.
    setWindowTitle(QStringLiteral("Vantrel 提示"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setStyleSheet(QStringLiteral("BalloonWindow { background: #fffbea; border: 1px solid #c9a227; border-radius: 6px; }"
                                 "QLabel { color: #1f2d3d; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 10);
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    // Texts come from servers and devices: never taken for markup.
    m_title->setTextFormat(Qt::PlainText);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setMinimumWidth(220);
    m_text->setMaximumWidth(320);
    layout->addWidget(m_title);
    layout->addWidget(m_text);
    m_hideTimer->setSingleShot(true);
    connect(m_hideTimer, &QTimer::timeout, this, &QWidget::hide);
}

void BalloonWindow::showBalloon(const QString& title, const QString& text, QWidget* anchor, int msecs)
{
    m_title->setText(title);
    m_text->setText(text);
    adjustSize();
    QPoint at;
    if (anchor && anchor->isVisible()) {
        const QRect frame = anchor->frameGeometry();
        at = QPoint(frame.right() + 8, frame.top());
        const QScreen* screen = anchor->screen();
        if (screen && at.x() + width() > screen->availableGeometry().right())
            at.setX(frame.left() - width() - 8);
    } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        at = QPoint(area.right() - width() - 16, area.bottom() - height() - 16);
    }
    move(at);
    show();
    raise();
    m_hideTimer->start(msecs);
}

QString BalloonWindow::text() const
{
    return m_text->text();
}

void BalloonWindow::mousePressEvent(QMouseEvent*)
{
    hide();
}

TrayNotifier::TrayNotifier(QSystemTrayIcon* tray, QWidget* anchor) : m_tray(tray), m_anchor(anchor) {}

TrayNotifier::~TrayNotifier()
{
    delete m_balloon;
}

bool TrayNotifier::trayUsable() const
{
    return m_tray && m_tray->isVisible() && QSystemTrayIcon::isSystemTrayAvailable() &&
           QSystemTrayIcon::supportsMessages();
}

bool TrayNotifier::iconDocked() const
{
    // Until the tray has taken it in, the icon is a window of its own at the screen's origin.
    if (!m_tray)
        return false;
    const QRect place = m_tray->geometry();
    return !place.isEmpty() && place.topLeft() != QPoint(0, 0);
}

void TrayNotifier::showBalloon(const QString& title, const QString& text)
{
    if (trayUsable()) {
        if (iconDocked()) {
            m_tray->showMessage(title, text, QSystemTrayIcon::Information, kBalloonMsecs);
            return;
        }
        // Docking happens a moment after the icon is shown; a balloon before it would point at
        // the screen's top left corner, far from the tray. Wait for the icon's place a little.
        m_pendingTitle = title;
        m_pendingText = text;
        m_pendingSince.start();
        if (!m_dockWait) {
            m_dockWait = std::make_unique<QTimer>();
            m_dockWait->setInterval(100);
            QObject::connect(m_dockWait.get(), &QTimer::timeout, [this] { showPending(); });
        }
        m_dockWait->start();
        return;
    }
    showOwnBalloon(title, text);
}

void TrayNotifier::showPending()
{
    if (iconDocked() && trayUsable()) {
        m_dockWait->stop();
        m_tray->showMessage(m_pendingTitle, m_pendingText, QSystemTrayIcon::Information, kBalloonMsecs);
    } else if (!trayUsable()) {
        m_dockWait->stop();
        showOwnBalloon(m_pendingTitle, m_pendingText);
    } else if (m_pendingSince.elapsed() >= kDockWaitMsecs) {
        // A tray whose first icon does sit at the origin: the balloon is right there.
        m_dockWait->stop();
        m_tray->showMessage(m_pendingTitle, m_pendingText, QSystemTrayIcon::Information, kBalloonMsecs);
    }
}

void TrayNotifier::showOwnBalloon(const QString& title, const QString& text)
{
    if (!m_balloon)
        m_balloon = new BalloonWindow;
    m_balloon->showBalloon(title, text, m_anchor, kBalloonMsecs);
}

void TrayNotifier::hideBalloon()
{
    if (m_dockWait)
        m_dockWait->stop();
    if (m_balloon)
        m_balloon->hide();
    // An empty message takes the tray's balloon down without showing a new one.
    if (trayUsable())
        m_tray->showMessage(QString(), QString(), QSystemTrayIcon::NoIcon, 1);
}

void TrayNotifier::messageBox(const QString& caption, const QString& text, int flags)
{
    MessageDialog::Icon icon = MessageDialog::Icon::None;
    if ((flags & 0xF0) == MB_ICONERROR)
        icon = MessageDialog::Icon::Critical;
    else if ((flags & 0xF0) == MB_ICONINFORMATION)
        icon = MessageDialog::Icon::Information;
    QWidget* parent = QApplication::activeModalWidget();
    if (!parent)
        parent = QApplication::activeWindow();
    MessageDialog box(icon, caption, text, parent);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}
