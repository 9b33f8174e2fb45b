#include "TfmMain.h"

#include "EmboldenedLabel.h"
#include "FormLook.h"
#include "ImageBox.h"
#include "PictureButton.h"
#include "Pictures.h"
#include "TfmMsg.h"
#include "TrayNotifier.h"
#include "common/GbkText.h"
#include "device/ServiceActions.h"
#include "service/ClientInterface.h"
#include "service/HeadPhotoClient.h"
#include "service/JpegImage.h"
#include "session/DeviceConnection.h"
#include "session/LoginSequence.h"
#include "session/LoginTexts.h"
#include "shell/ErrorGuard.h"
#include "shell/IniOptUnit.h"
#include "shell/Notify.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QSystemTrayIcon>
#include <QWindow>

TfmMain::TfmMain(std::unique_ptr<TOrvoAppraise> control) : TfmMain(std::move(control), Options{}) {}

TfmMain::TfmMain(std::unique_ptr<TOrvoAppraise> control, Options options)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), orvoApp(std::move(control)),
      tmrOper(std::move(options.operTimer)), m_hotKeys(std::move(options.hotkeys)),
      idhtpImg(std::make_unique<HeadPhotoClient>()),
      m_loginSequence(std::make_unique<LoginSequence>(*IniOpt, *idhtpImg))
{
    setObjectName(QStringLiteral("fmMain"));
    setWindowTitle(kAppTitle);
    setWindowIcon(Pictures::appIcon());
    FormLook::fillBackground(this);
    resize(kDesignedWidth, kHeight);

    if (!tmrOper)
        tmrOper = std::make_unique<QtOperTimer>();
    connect(&m_hotKeys.global(), &GlobalHotkeys::activated, this,
            [this](int id) { Guarded([&] { HotKeyMessage(id); }); });

    createComponents();
    createTray();
    if (options.installNotifier) {
        m_notifier = std::make_unique<TrayNotifier>(cti, this);
        SetNotifier(m_notifier.get());
    }

    m_actions = new ServiceActions(*orvoApp, *tmrOper, this);
    m_actions->setObjectName(QStringLiteral("actions"));
    m_actions->unregisterHotKeys = [this] { UnregisterHotKeys(); };
    m_actions->askNotice = [this]() -> std::optional<NoticeChoice> {
        if (!m_noticeDialog || m_noticeDialog->exec() != QDialog::Accepted)
            return std::nullopt;
        return NoticeChoice{m_noticeDialog->BroadcastMode(), m_noticeDialog->NoticeText()};
    };
    connect(m_actions, &ServiceActions::pausedChanged, this, &TfmMain::showImgLogin);

    FormCreate();
}

TfmMain::~TfmMain()
{
    // The actions hold the timer and the control, which go with the members, before the
    // children would be deleted.
    delete m_actions;
    m_actions = nullptr;
    if (m_notifier && CurrentNotifier() == m_notifier.get())
        SetNotifier(nullptr);
    if (cti)
        cti->hide();
}

void TfmMain::createComponents()
{
    // Back to front, as the panel was designed: later components lie on top.
    imgBg = new ImageBox(QStringLiteral("imgBg"), this);
    imgBg->setGeometry(0, 0, kDesignedWidth, kHeight);
    imgBg->setPictureName(QStringLiteral("main_bg"));
    imgBg->setHoverEvents(true);
    imgBg->setPressEvents(true);
    imgBg->installEventFilter(this);
    connect(imgBg, &ImageBox::pressed, this, &TfmMain::startDrag);

    img3 = new ImageBox(QStringLiteral("img3"), this);
    img3->setGeometry(3, 136, 249, 190);
    img3->setPictureName(QStringLiteral("main_block"));
    img3->setHoverEvents(true);
    // The block's backdrop takes the moves between the buttons: hover off.
    connect(img3, &ImageBox::mouseMoved, this, [this] { ShowBigImageFor(img3); });

    img4 = new ImageBox(QStringLiteral("img4"), this);
    img4->setGeometry(17, 14, 108, 108);
    img4->setPictureName(QStringLiteral("photo_frame"));

    lblWorkName = new QLabel(QStringLiteral("员工姓名"), this);
    lblWorkName->setObjectName(QStringLiteral("lblWorkName"));
    lblWorkName->move(144, 57);
    lblWorkName->setFont(FormLook::cjkFont(FormLook::CjkFace::Sans, 14));
    lblDeptName = new QLabel(QStringLiteral("所属部门"), this);
    lblDeptName->setObjectName(QStringLiteral("lblDeptName"));
    lblDeptName->move(144, 82);
    lblDeptName->setFont(FormLook::cjkFont(FormLook::CjkFace::Sans, 13));
    lblWorkNo = new EmboldenedLabel(QStringLiteral("工号"), this);
    lblWorkNo->setObjectName(QStringLiteral("lblWorkNo"));
    lblWorkNo->move(144, 32);
    lblWorkNo->setFont(FormLook::cjkFont(FormLook::CjkFace::Sans, 13)); // drawn bold
    for (QLabel* label : {lblWorkName, lblDeptName, lblWorkNo}) {
        // They show the staff record as the service sent it: text, never markup.
        label->setTextFormat(Qt::PlainText);
        label->setStyleSheet(QStringLiteral("color: #1d3557; background: transparent;"));
    }

    imgHeadPic = new ImageBox(QStringLiteral("imgHeadPic"), this);
    imgHeadPic->setGeometry(22, 18, 100, 100);
    imgHeadPic->setImage(JpegImage::decode(Pictures::placeholderPhotoJpeg()));

    auto smallButton = [this](const char* name, const char* picture, int left, int top) {
        auto* box = new ImageBox(QString::fromLatin1(name), this);
        box->setGeometry(left, top, 96, 66);
        box->setPictureName(QString::fromLatin1(picture));
        box->setHoverEvents(true);
        connect(box, &ImageBox::mouseMoved, this, [this, box] { ShowBigImageFor(box); });
        return box;
    };
    imgEvl = smallButton("imgEvl", "btn_evl", 130, 163);
    imgPause = smallButton("imgPause", "btn_pause", 30, 233);
    imgNotice = smallButton("imgNotice", "btn_notice", 130, 233);
    imgWelcome = smallButton("imgWelcome", "btn_welcome", 30, 163);

    btnClose =
        new PictureButton(QStringLiteral("btnClose"), QStringLiteral("close"), QStringLiteral("close_hover"), this);
    btnClose->setGeometry(223, 8, 23, 23);
    connect(btnClose, &QAbstractButton::clicked, this, [this] { close(); });
    btnMin = new PictureButton(QStringLiteral("btnMin"), QStringLiteral("min"), QStringLiteral("min_hover"), this);
    btnMin->setGeometry(200, 8, 23, 23);
    connect(btnMin, &QAbstractButton::clicked, this, [this] { MinimizeApplication(); });

    // The large pictures: designed right of the visible area and hidden until hovered.
    auto bigButton = [this](const char* name, const char* picture, int left, int top, std::function<void()> action) {
        auto* box = new ImageBox(QString::fromLatin1(name), this);
        box->setGeometry(left, top, 109, 80);
        box->setPictureName(QString::fromLatin1(picture));
        box->setClickEvents(true);
        box->hide();
        // The action is a plain lambda, not a pointer to member called inside a nested lambda: g++ 12 under
        // -fsanitize=address,undefined lost the captured this in that form and the click crashed.
        connect(box, &ImageBox::clicked, this, [action = std::move(action)] { Guarded(action); });
        return box;
    };
    imgEvlBig = bigButton("imgEvlBig", "btn_evl_big", 400, 16, [this] { m_actions->Appraise(); });
    imgWelcomeBig = bigButton("imgWelcomeBig", "btn_welcome_big", 520, 16, [this] { m_actions->Welcome(); });
    imgNoticeBig = bigButton("imgNoticeBig", "btn_notice_big", 400, 112, [this] { m_actions->Notice(); });
    imgPauseBig = bigButton("imgPauseBig", "btn_pause_big", 520, 112, [this] { m_actions->Pause(); });

    imgLogin = smallButton("imgLogin", "btn_resume", 640, 16);
    imgLogin->hide();
    imgLoginBig = bigButton("imgLoginBig", "btn_resume_big", 640, 112, [this] { m_actions->Resume(); });
}

void TfmMain::createTray()
{
    cti = new QSystemTrayIcon(Pictures::appIcon(), this);
    cti->setObjectName(QStringLiteral("cti"));
    cti->setToolTip(kAppTitle);

    pmCti = new QMenu(this);
    pmCti->setObjectName(QStringLiteral("pmCti"));
    auto item = [this](const char* name, const QString& caption) {
        QAction* action = pmCti->addAction(caption);
        action->setObjectName(QString::fromLatin1(name));
        return action;
    };
    QAction* n1 = item("N1", QStringLiteral("显示主界面"));
    QAction* n2 = item("N2", QStringLiteral("参数设置"));
    item("N3", QStringLiteral("关于评价器"));
    QAction* n4 = pmCti->addSeparator();
    n4->setObjectName(QStringLiteral("N4"));
    QAction* n5 = item("N5", QStringLiteral("退出"));
    connect(n1, &QAction::triggered, this, [this] { RestoreMainWindow(); });
    connect(n2, &QAction::triggered, this, [this] {
        Guarded([this] {
            if (m_showSettings)
                m_showSettings();
        });
    });
    connect(n5, &QAction::triggered, this, [this] { close(); });
    // Attached as designed; the creation step takes it off until a login succeeds.
    AttachTrayMenu(true);
    connect(cti, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { onTrayActivated(int(reason)); });
    // Shown from the start, so the operator sees the terminal is there during the login too.
    // Where the tray appears only later (an autostarted session), Qt docks the icon when it comes.
    cti->show();
}

void TfmMain::FormCreate()
{
    // Double-buffered painting is what Qt widgets do anyway.
    IniOpt->LoadFromFile(ConfigFilePath());
    // A failing call on the control, a property write as much as Connect, is shown in the default
    // error box and ends the step there: the panel keeps its designed size, places, hint and tray
    // menu, and the program still goes on to the login gate.
    Guarded([this] {
        if (DeviceConnection::open(*orvoApp, *IniOpt) != 0)
            ShowTip(LastErrorText(*orvoApp));
        // Only the area left of x = 256 is shown.
        setFixedSize(kShownWidth, kHeight);
        FormLook::centreOnScreen(this, QSize(kShownWidth, kHeight));
        m_hotKeys.ClearHotKeyIds();
        cti->setToolTip(
            GbkText::cutToGbkBytes(QStringLiteral("Vantrel - 设备地址：") + QString::number(IniOpt->DevID), 127));
        // No tray menu until a login succeeds.
        AttachTrayMenu(false);
        LayoutBigImages();
    });
}

void TfmMain::sizeLabels()
{
    for (QLabel* label : {lblWorkNo, lblWorkName, lblDeptName})
        label->adjustSize();
    m_labelsSized = true;
}

void TfmMain::showEvent(QShowEvent* event)
{
    // Sizing a label loads its face; at start only the login
    // dialog's faces are needed, so the captions are sized when the panel is first shown.
    if (!m_labelsSized)
        sizeLabels();
    QWidget::showEvent(event);
}

void TfmMain::setNoticeDialog(TfmMsg* dialog)
{
    m_noticeDialog = dialog;
}

void TfmMain::setShowSettings(std::function<void()> showSettings)
{
    m_showSettings = std::move(showSettings);
}

void TfmMain::LayoutBigImages()
{
    imgWelcomeBig->move(imgWelcome->x() - (imgWelcomeBig->width() - imgWelcome->width()),
                        imgWelcome->y() + imgWelcome->height() - imgWelcomeBig->height());
    imgEvlBig->move(imgEvl->x(), imgEvl->y() + imgEvl->height() - imgEvlBig->height());
    imgPauseBig->move(imgPause->x() - (imgPauseBig->width() - imgPause->width()), imgPause->y());
    imgNoticeBig->move(imgNotice->x(), imgNotice->y());
    imgLogin->move(imgPause->pos());
    imgLoginBig->move(imgPauseBig->pos());
}

void TfmMain::ShowBigImageFor(QWidget* sender)
{
    const QString target = sender->objectName() + QStringLiteral("Big");
    // The component's own visibility, also while the panel itself is not on screen.
    if (!imgLogin->isHidden() && target != QLatin1String("imgLoginBig")) {
        imgLoginBig->hide();
        return;
    }
    for (ImageBox* big : {imgWelcomeBig, imgEvlBig, imgPauseBig, imgNoticeBig, imgLoginBig})
        big->setVisible(big->objectName() == target);
}

void TfmMain::showImgLogin(bool paused)
{
    if (paused) {
        // The resume button comes and nothing else changes: the large pause picture that took the
        // click stays around it until the mouse moves over the resume button and its own large
        // picture takes the place.
        imgLogin->show();
        return;
    }
    imgLogin->hide();
    imgLoginBig->hide();
    imgPause->show();
}

void TfmMain::startDrag(QMouseEvent* event)
{
    QWindow* window = windowHandle();
    if (window && window->startSystemMove()) {
        // The window manager takes the pointer for the move and the button release never
        // reaches us; without it, Qt would keep the background as the mouse grabber and the
        // buttons would stop reacting to hover and clicks. Hand Qt the release it missed.
        QMouseEvent release(QEvent::MouseButtonRelease, event->position(), event->scenePosition(),
                            event->globalPosition(), event->button(), Qt::NoButton, event->modifiers());
        QCoreApplication::sendEvent(window, &release);
        return;
    }
    // No move support from the window manager: follow the mouse ourselves.
    m_manualDrag = true;
    m_dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

bool TfmMain::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == imgBg && m_manualDrag) {
        if (event->type() == QEvent::MouseMove) {
            move(static_cast<QMouseEvent*>(event)->globalPosition().toPoint() - m_dragOffset);
            return true;
        }
        if (event->type() == QEvent::MouseButtonRelease)
            m_manualDrag = false;
    }
    if (watched == imgBg && event->type() == QEvent::MouseMove) {
        ShowBigImageFor(imgBg);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

bool TfmMain::StaffLogin(const QString& loginName, const QString& password)
{
    LoginSequence::Shown shown;
    shown.staff = [this](const Staff& staff) {
        lblWorkNo->setText(staff.st_vCode);
        lblWorkName->setText(staff.st_vName);
        lblDeptName->setText(staff.sDeptName);
        sizeLabels();
    };
    shown.photo = [this](const QImage& photo) { imgHeadPic->setImage(photo); };
    shown.photoFailed = [](const QString&) { ShowTip(LoginTexts::PhotoFailed); };
    if (!m_loginSequence->run(*orvoApp, loginName, password, shown))
        return false;
    AttachTrayMenu(true);
    RegisterHotKeys();
    return true;
}

void TfmMain::RegisterHotKeys()
{
    const QString refused = m_hotKeys.RegisterHotKeys(*IniOpt);
    if (!refused.isEmpty())
        ShowTip(refused);
}

void TfmMain::HotKeyMessage(qint32 id)
{
    if (id == m_hotKeys.HotKeyId(HotkeySlots::Appraise))
        m_actions->Appraise();
    if (id == m_hotKeys.HotKeyId(HotkeySlots::Welcome))
        m_actions->Welcome();
    if (id == m_hotKeys.HotKeyId(HotkeySlots::Notice))
        m_actions->Notice();
    if (id == m_hotKeys.HotKeyId(HotkeySlots::Pause))
        m_actions->PauseOrResume();
}

void TfmMain::RestoreMainWindow()
{
    showNormal();
    raise();
    activateWindow();
}

void TfmMain::MinimizeApplication()
{
    // Only hide if a tray exists, otherwise the window is gone for good.
    if (cti->isVisible() && QSystemTrayIcon::isSystemTrayAvailable())
        hide();
    else
        showMinimized();
}

void TfmMain::AttachTrayMenu(bool attached)
{
    m_trayMenuAttached = attached;
    cti->setContextMenu(attached ? pmCti : nullptr);
}

void TfmMain::onTrayActivated(int reason)
{
    if (reason == QSystemTrayIcon::DoubleClick && m_trayMenuAttached)
        RestoreMainWindow();
}

void TfmMain::closeEvent(QCloseEvent* event)
{
    if (m_offDutyDone) {
        event->accept();
        return;
    }
    bool allowed = false;
    Guarded([&] { allowed = m_actions->FormCloseQuery(); });
    if (!allowed) {
        event->ignore();
        return;
    }
    event->accept();
    if (cti)
        cti->hide();
    QCoreApplication::quit();
}

void TfmMain::changeEvent(QEvent* event)
{
    // A minimize from the window manager (keyboard, taskbar) goes to the tray as well.
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) && cti->isVisible() &&
        QSystemTrayIcon::isSystemTrayAvailable())
        QMetaObject::invokeMethod(
            this, [this] { hide(); }, Qt::QueuedConnection);
    QWidget::changeEvent(event);
}

void TfmMain::EndFromOutside()
{
    // Nothing modal here: the session is ending and nobody may be there to press OK.
    auto offDuty = [this] {
        try {
            return m_actions->FormCloseQuery();
        } catch (...) {
            ShowTip(ExceptionMessage(std::current_exception()));
            return false;
        }
    };
    if (!offDuty())
        offDuty();
    UnregisterHotKeys();
    if (cti)
        cti->hide();
    // Qt 6's quit() closes every window first; the panel's close request must not go off duty
    // a second time.
    m_offDutyDone = true;
    QCoreApplication::quit();
}
