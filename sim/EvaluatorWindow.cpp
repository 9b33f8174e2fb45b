/*
 * Builds the customer-facing window of one evaluator device and keeps it in step with that
 * device's state. The constructor stacks five pages (idle, welcome, rating, paused, thanks) under
 * a header that names the staff member, with a notice bar below them that stays hidden until a
 * notice arrives. `apply` picks the page from each new `DeviceState`. Two timers drive the window
 * on their own. The one-second countdown counts `m_remaining` down and reports a timeout to the
 * service. The single-shot thanks timer brings the idle page back. Button presses go to
 * `DeviceService::rate`, and the page changes only when a later `apply` brings the new state.
 */
#include "EvaluatorWindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSizePolicy>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// How long the thanks page stays up before the window falls back to idle; `apply` starts it each
// time a Thanks state arrives.
constexpr int kThanksMs = 3000;

// box: extra declarations for a label drawn as a coloured plate (the pause sign, the notice tag).
QLabel* label(const QString& text, int pixelSize, const QString& color, bool bold = true, const QString& box = {})
{
    // Builds one stylesheet per label. For example, `label("x", 22, "#fff")` gives "QLabel {
    // color:#fff; font-size:22px; font-weight:700; background:transparent; }". A non-empty `box`
    // replaces the transparent background with its own declarations.
    auto* l = new QLabel(text);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    l->setStyleSheet(QStringLiteral("QLabel { color:%1; font-size:%2px; font-weight:%3; %4 }")
                         .arg(color)
                         .arg(pixelSize)
                         .arg(bold ? 700 : 400)
                         .arg(box.isEmpty() ? QStringLiteral("background:transparent;") : box));
    return l;
}

QWidget* centered(QWidget* item)
{
    // Equal stretches on both sides keep the item at its own width, in the middle of the row. The
    // pause sign relies on this, together with its Maximum size policy, so its coloured plate fits
    // the text instead of spanning the page.
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch(1);
    layout->addWidget(item);
    layout->addStretch(1);
    return row;
}

QWidget* page(std::initializer_list<QWidget*> items, const QString& objectName)
{
    auto* w = new QWidget;
    w->setObjectName(objectName);
    // The stretches above and below the items centre them vertically, whatever the page height is.
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(32, 16, 32, 16);
    layout->setSpacing(18);
    layout->addStretch(1);
    for (QWidget* item : items)
        layout->addWidget(item);
    layout->addStretch(1);
    return w;
}

// One rating button's look: the rating it sends (1 to 4), the star text under its name, its colour
// and its colour while pressed.
struct RatingStyle
{
    int rating;
    const char* stars;
    const char* color;
    const char* pressed;
};
// Rating 1 gets the most stars and rating 4 the fewest. The buttons appear in this order, from
// left to right.
const RatingStyle kRatingStyles[] = {
    {1, "★★★★", "#1e9e5a", "#167a45"},
    {2, "★★★", "#5bb450", "#46903d"},
    {3, "★★", "#e0a526", "#b9861a"},
    {4, "★", "#d9453d", "#b0342d"},
};

} // namespace

EvaluatorWindow::EvaluatorWindow(DeviceService& service, int32_t dev, QWidget* parent)
    : QWidget(parent), m_service(service), m_dev(dev)
{
    setObjectName(QStringLiteral("EvaluatorWindow%1").arg(dev));
    setWindowTitle(QStringLiteral("服务评价器 - 设备 %1").arg(dev));
    // The window has a fixed size, so the layout margins, font sizes and button minimum sizes
    // below are chosen for exactly 800 by 520 pixels.
    setFixedSize(800, 520);
    // Without this attribute a plain QWidget subclass does not paint its stylesheet background.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("EvaluatorWindow { background:#f4f7fb; }"
                                 "QWidget { font-family:'Noto Sans CJK SC'; }"));

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("header"));
    header->setAttribute(Qt::WA_StyledBackground);
    header->setStyleSheet(QStringLiteral("#header { background:#1f4e8c; }"));
    header->setFixedHeight(64);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(24, 0, 24, 0);
    // The title shows the device address this window was built for. `m_dev` never changes, so the
    // title is never updated.
    m_title = label(QStringLiteral("服务评价器  ·  设备 %1").arg(dev), 22, QStringLiteral("#ffffff"));
    m_title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Left empty here; `apply` fills it in on every state, starting with the initial one at the
    // end of the constructor.
    m_staff = label(QString(), 20, QStringLiteral("#dbe7f7"), false);
    m_staff->setObjectName(QStringLiteral("lblStaff"));
    m_staff->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    headerLayout->addWidget(m_title, 1);
    headerLayout->addWidget(m_staff, 1);
    root->addWidget(header);

    m_pages = new QStackedWidget;
    root->addWidget(m_pages, 1);

    m_idlePage = page({label(QStringLiteral("您好"), 72, QStringLiteral("#1f4e8c")),
                       label(QStringLiteral("请稍候，工作人员马上为您服务"), 26, QStringLiteral("#5b6b80"), false)},
                      QStringLiteral("pageIdle"));
    m_welcomePage = page({label(QStringLiteral("欢迎光临"), 96, QStringLiteral("#1f4e8c")),
                          label(QStringLiteral("很高兴为您服务"), 28, QStringLiteral("#5b6b80"), false)},
                         QStringLiteral("pageWelcome"));

    auto* buttons = new QWidget;
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->setSpacing(18);
    for (const RatingStyle& style : kRatingStyles) {
        auto* button = new QPushButton(QStringLiteral("%1\n%2").arg(
            QString::fromUtf8(DeviceService::ratingName(style.rating)), QString::fromUtf8(style.stars)));
        // Object names btnRate1 to btnRate4, like lblStaff, lblCountdown and the page names, let
        // tests find the widgets by name.
        button->setObjectName(QStringLiteral("btnRate%1").arg(style.rating));
        button->setMinimumSize(160, 150);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(
            QStringLiteral("QPushButton { background:%1; color:white; border:none; border-radius:14px;"
                           " font-size:30px; font-weight:700; padding:8px; }"
                           "QPushButton:pressed { background:%2; }")
                .arg(QLatin1String(style.color), QLatin1String(style.pressed)));
        // The rating is captured by value, so each button sends its own table entry's number.
        connect(button, &QPushButton::clicked, this, [this, rating = style.rating] { rate(rating); });
        buttonRow->addWidget(button);
    }
    // Stays empty unless the rating prompt has a time limit.
    m_countdown = label(QString(), 22, QStringLiteral("#5b6b80"), false);
    m_countdown->setObjectName(QStringLiteral("lblCountdown"));
    m_ratingPage =
        page({label(QStringLiteral("请您对本次服务做出评价"), 44, QStringLiteral("#1f4e8c")), buttons, m_countdown},
             QStringLiteral("pageRating"));

    auto* sign = label(QStringLiteral("暂停服务"), 88, QStringLiteral("#ffffff"), true,
                       QStringLiteral("background:#c0392b; border-radius:18px; padding:24px 56px;"));
    sign->setObjectName(QStringLiteral("lblPaused"));
    sign->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    m_pausedPage =
        page({centered(sign), label(QStringLiteral("请稍候，或到其他窗口办理"), 26, QStringLiteral("#5b6b80"), false)},
             QStringLiteral("pagePaused"));

    m_thanksText = label(QStringLiteral("感谢您的评价！"), 52, QStringLiteral("#1e9e5a"));
    m_thanksPage = page({m_thanksText, label(QStringLiteral("欢迎再次光临"), 28, QStringLiteral("#5b6b80"), false)},
                        QStringLiteral("pageThanks"));

    // The order of the pages in the stack does not matter to `apply`, which always selects a page
    // by its pointer.
    for (QWidget* p : {m_idlePage, m_welcomePage, m_ratingPage, m_pausedPage, m_thanksPage})
        m_pages->addWidget(p);

    m_noticeBar = new QWidget;
    m_noticeBar->setObjectName(QStringLiteral("noticeBar"));
    m_noticeBar->setAttribute(Qt::WA_StyledBackground);
    m_noticeBar->setStyleSheet(QStringLiteral("#noticeBar { background:#fff4d6; border-top:2px solid #f0c24b; }"));
    auto* noticeLayout = new QHBoxLayout(m_noticeBar);
    noticeLayout->setContentsMargins(24, 12, 24, 12);
    noticeLayout->setSpacing(14);
    auto* noticeTag = label(QStringLiteral("公告"), 22, QStringLiteral("#ffffff"), true,
                            QStringLiteral("background:#e08e0b; border-radius:6px; padding:4px 10px;"));
    noticeTag->setFixedWidth(80);
    m_notice = label(QString(), 24, QStringLiteral("#5a4300"), false);
    m_notice->setObjectName(QStringLiteral("lblNotice"));
    m_notice->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    noticeLayout->addWidget(noticeTag, 0, Qt::AlignTop);
    noticeLayout->addWidget(m_notice, 1);
    // Hidden until the first state with a non-empty notice. `apply` never hides it again, and an
    // empty notice leaves the last text in place.
    m_noticeBar->hide();
    root->addWidget(m_noticeBar);

    // One tick per second; `tick` counts `m_remaining` down by one on each.
    m_countdownTimer.setInterval(1000);
    connect(&m_countdownTimer, &QTimer::timeout, this, &EvaluatorWindow::tick);
    m_thanksTimer.setSingleShot(true);
    // The check lets a screen that replaced the thanks page within the 3 seconds stay put; the
    // timer only returns to idle from the thanks page itself.
    connect(&m_thanksTimer, &QTimer::timeout, this, [this] {
        if (m_pages->currentWidget() == m_thanksPage)
            showScreen(m_idlePage);
    });

    // A default state (no staff, Idle screen, empty `what`) sets the staff text and shows the idle
    // page before any device event arrives.
    DeviceState initial;
    initial.dev = dev;
    apply(initial, {});
}

void EvaluatorWindow::showScreen(QWidget* p)
{
    // Leaving the rating page always stops the countdown, so a stale tick cannot report a timeout
    // for a prompt the customer no longer sees.
    m_pages->setCurrentWidget(p);
    if (p != m_ratingPage)
        m_countdownTimer.stop();
}

void EvaluatorWindow::apply(const DeviceState& state, const std::string& what)
{
    // Updated on every state, including Notice and Connect, which return before the page switch
    // below.
    m_staff->setText(state.staff.empty() ? QStringLiteral("暂无服务人员")
                                         : QStringLiteral("服务人员：%1").arg(QString::fromStdString(state.staff)));
    // An empty notice never clears the bar; only a non-empty one replaces the text and shows the
    // bar.
    if (!state.notice.empty()) {
        m_notice->setText(QString::fromStdString(state.notice));
        m_noticeBar->show();
    }
    // A notice, a login or a connection leaves the customer's screen as it is.
    if (what == "Notice" || what == "Connect")
        return;
    switch (state.screen) {
    case DeviceState::Screen::Idle:
        showScreen(m_idlePage);
        break;
    case DeviceState::Screen::Welcome:
        showScreen(m_welcomePage);
        break;
    case DeviceState::Screen::Paused:
        showScreen(m_pausedPage);
        break;
    case DeviceState::Screen::Thanks:
        // Shows the name of the rating just given. Each Thanks state restarts the 3-second timer
        // from zero.
        m_thanksText->setText(
            QStringLiteral("感谢您的评价：%1").arg(QString::fromUtf8(DeviceService::ratingName(state.lastRating))));
        showScreen(m_thanksPage);
        m_thanksTimer.start(kThanksMs);
        break;
    case DeviceState::Screen::Rating:
        // With `waitSeconds` 10 the label shows 10 and ticks start; with 0 the label is empty and
        // no timer runs, so no timeout is ever reported for that prompt. A new Rating state
        // restarts the count from its own value.
        m_remaining = state.waitSeconds;
        m_countdown->setText(m_remaining > 0 ? QStringLiteral("剩余 %1 秒").arg(m_remaining) : QString());
        showScreen(m_ratingPage);
        if (m_remaining > 0)
            m_countdownTimer.start();
        break;
    }
}

void EvaluatorWindow::tick()
{
    // With `waitSeconds` 3, the first two ticks show 2 and 1 and the third reaches 0. The
    // countdown therefore ends `waitSeconds` seconds after the prompt appeared.
    if (--m_remaining > 0) {
        m_countdown->setText(QStringLiteral("剩余 %1 秒").arg(m_remaining));
        return;
    }
    // Stopped before calling the service, so the timeout is reported once per prompt.
    m_countdownTimer.stop();
    m_service.ratingTimedOut(m_dev);
}

void EvaluatorWindow::rate(int rating)
{
    // The error text returned by `rate` is ignored here. The window does not change page itself;
    // it waits for the next `apply`.
    m_service.rate(m_dev, rating);
}
