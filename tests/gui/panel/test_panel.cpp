// The main panel over a fake driver: the creation step, the tray, the hover pictures, the
// hotkey slots, and the login sequence against the real site server.
#include "FakeDriver.h"
#include "FakeOperTimer.h"
#include "RecordingNotifier.h"
#include "SiteProcess.h"

#include "device/ServiceActions.h"
#include "hotkeys/NullHotkeyBackend.h"
#include "service/ClientInterface.h"
#include "shell/IniOptUnit.h"
#include "ui/ImageBox.h"
#include "ui/TfmMain.h"

#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>

namespace {

// The window system's hotkeys, with F9 held by another program.
class F9TakenBackend : public HotkeyBackend
{
public:
    // Refuses only a value whose vk() is 0x78, the PauseKey used below, and grants every other
    // combination.
    bool grab(int, HotkeyValue value) override { return value.vk() != 0x78; }
    void ungrab(int) override {}
    // Every refusal reports Taken, which gives the "held by another program" line of the balloon.
    HotkeyRefusal lastRefusal() const override { return {HotkeyRefusal::Taken}; }
};

// Each test runs in a fresh temporary directory, where Config.ini is written. The global IniOpt
// points at this fixture's settings, and the panel drives the fake device.
class PanelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_oldDir = QDir::currentPath();
        QDir::setCurrent(m_dir.path());
        // IniOpt is a global pointer, so it is cleared again in TearDown before m_settings is
        // destroyed.
        IniOpt = &m_settings;
        RegisterClientInterface();
    }
    void TearDown() override
    {
        // The panel goes first, while IniOpt and the temporary directory are still in place.
        m_panel.reset();
        QDir::setCurrent(m_oldDir);
        IniOpt = nullptr;
    }
    void writeConfig(const QByteArray& text)
    {
        QFile file(m_dir.filePath(QStringLiteral("Config.ini")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // A given backend is wrapped in a GlobalHotkeys; without one, options.hotkeys stays as Options
    // leaves it. The fake timer is owned by the panel, and m_timer only borrows it. Each call
    // replaces any earlier panel.
    TfmMain& createPanel(std::unique_ptr<HotkeyBackend> hotkeys = {})
    {
        TfmMain::Options options;
        if (hotkeys)
            options.hotkeys = std::make_unique<GlobalHotkeys>(std::move(hotkeys));
        options.installNotifier = false;
        auto timer = std::make_unique<FakeOperTimer>();
        // This pointer is valid only while m_panel holds the panel that owns the timer.
        m_timer = timer.get();
        options.operTimer = std::move(timer);
        m_panel = std::make_unique<TfmMain>(m_device.makeControl(), std::move(options));
        return *m_panel;
    }
    template <class T = QWidget> T* child(const char* name)
    {
        T* widget = m_panel->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    QTemporaryDir m_dir;
    QString m_oldDir;
    TIniOpt m_settings;
    FakeDriver m_device;
    RecordingNotifier m_notes;
    FakeOperTimer* m_timer = nullptr;
    std::unique_ptr<TfmMain> m_panel;
};

// The Config.ini values go into Connect in the order IP, port, DevID. The timeout and
// WaitAppTimeOut properties are set, and every hotkey slot starts at -1. There is no tray menu
// before a login.
TEST_F(PanelTest, CreationStepConnectsWithTheSettingsAndLaysOutThePanel)
{
    writeConfig("[System]\nDevID=7\n[Server]\nIP=10.1.2.3\nPort=6000\n");
    TfmMain& panel = createPanel();
    EXPECT_EQ(QStringList{QStringLiteral("Connect(10.1.2.3,6000,7)")}, m_device.calls);
    EXPECT_EQ(5000, m_device.timeout);
    EXPECT_EQ(30, m_device.waitAppTimeOut);
    EXPECT_EQ(QSize(256, 330), panel.size());
    for (int slot = 1; slot <= 4; ++slot)
        EXPECT_EQ(-1, panel.HotKeyId(slot));
    EXPECT_EQ(QStringLiteral("Vantrel - 设备地址：7"), panel.trayIcon()->toolTip());
    EXPECT_EQ(nullptr, panel.trayIcon()->contextMenu());
    EXPECT_TRUE(m_notes.balloons.isEmpty());
    EXPECT_TRUE(m_notes.boxes.isEmpty());
}

TEST_F(PanelTest, RefusedConnectShowsTheDeviceTextInABalloon)
{
    // A nonzero Connect result with a text shows that text in a balloon.
    m_device.reply("Connect", 3, QStringLiteral("无法连接通讯服务器"));
    createPanel();
    EXPECT_EQ(QStringList{QStringLiteral("无法连接通讯服务器")}, m_notes.balloons);
}

// A failing status of the control ends the creation step where it happens: the error box shows
// it, the panel keeps its designed size, places, hint and tray menu, and the program goes on.
TEST_F(PanelTest, FailingControlCallShowsTheErrorBoxAndSkipsTheRestOfTheCreation)
{
    // Both refused properties come before Connect, so no call is recorded. The description loses
    // its trailing CRLF, and an empty one becomes "Unknown name.". Without a [Server] section,
    // Connect gets the default address and port shown.
    struct Case
    {
        const char* name;
        std::function<void(FakeDriver&)> fail;
        QString box;
        QStringList calls;
    };
    const Case cases[] = {
        {"WaitAppTimeOut refused",
         [](FakeDriver& d) { d.refuseProperty(VE_PROP_WAIT_APP_TIMEOUT, VE_E_BADPROPERTY, "Member not found.\r\n"); },
         QStringLiteral("Member not found."),
         {}},
        {"Timeout refused, no description",
         [](FakeDriver& d) { d.refuseProperty(VE_PROP_TIMEOUT, VE_E_BADPROPERTY, ""); },
         QStringLiteral("Unknown name."),
         {}},
        {"Connect status",
         [](FakeDriver& d) { d.reply("Connect", 0, {}, VE_E_FAIL, "Connection broken.\r\n"); },
         QStringLiteral("Connection broken."),
         {QStringLiteral("Connect(192.168.1.100,60002,7)")}},
    };
    writeConfig("[System]\nDevID=7\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaced before createPanel, which takes its control from m_device.
        m_device = FakeDriver{};
        m_notes.boxes.clear();
        m_notes.boxFlags.clear();
        c.fail(m_device);
        TfmMain& panel = createPanel();
        EXPECT_EQ(QStringList{c.box}, m_notes.boxes);
        EXPECT_EQ(MB_ICONERROR, m_notes.boxFlags.value(0));
        EXPECT_EQ(c.calls, m_device.calls);
        EXPECT_EQ(QSize(TfmMain::kDesignedWidth, TfmMain::kHeight), panel.size());
        // 0 here, where a full creation leaves -1, because the failure came before the slots were
        // set.
        EXPECT_EQ(0, panel.HotKeyId(1));
        EXPECT_EQ(QStringLiteral("Vantrel"), panel.trayIcon()->toolTip());
        EXPECT_EQ(panel.trayMenu(), panel.trayIcon()->contextMenu());
        EXPECT_EQ(QPoint(520, 16), child("imgWelcomeBig")->pos());
        // The panel goes before the next case replaces m_device.
        m_panel.reset();
    }
}

// Each backend gets the same four keys. Appraise and Welcome share one combination, Notice has
// modifiers only, and Pause is the key F9TakenBackend refuses. The first case gives one line per
// cause. Without global hotkeys, every key that has one is listed on a single line.
TEST_F(PanelTest, KeysThatCannotBeHadAreNamedWithTheirCause)
{
    struct Case
    {
        const char* name;
        std::function<std::unique_ptr<HotkeyBackend>()> backend;
        QString balloon;
    };
    const Case cases[] = {
        {"X11", [] { return std::make_unique<F9TakenBackend>(); },
         QStringLiteral("以下快捷键已被其他程序占用，无法使用：暂停（F9）\n"
                        "以下快捷键与其他操作的快捷键相同，无法使用：欢迎光临（Ctrl+F1，同邀请评价）\n"
                        "以下快捷键没有设置按键，无法使用：通知")},
        {"no global hotkeys", [] { return std::make_unique<NullHotkeyBackend>(); },
         QStringLiteral(
             "此桌面不支持全局快捷键，以下快捷键无法使用：邀请评价（Ctrl+F1）、欢迎光临（Ctrl+F1）、暂停（F9）\n"
             "以下快捷键没有设置按键，无法使用：通知")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TfmMain& panel = createPanel(c.backend());
        // Cleared after creation, so only the balloon from RegisterHotKeys is compared.
        m_notes.balloons.clear();
        // Appraise and Welcome on the same combination, Notice with modifiers only.
        m_settings.AppraiseKey = 0x4070;
        m_settings.WelcomeKey = 0x4070;
        m_settings.NoticeKey = 0x4000;
        m_settings.PauseKey = 0x0078;
        // RegisterHotKeys reads the keys just put into m_settings, not those present at creation.
        panel.RegisterHotKeys();
        EXPECT_EQ(QStringList{c.balloon}, m_notes.balloons);
        m_panel.reset();
    }
}

TEST_F(PanelTest, BigImagesGrowAwayFromTheCentreOfTheBlock)
{
    createPanel();
    const std::vector<std::pair<const char*, QPoint>> places = {
        {"imgWelcomeBig", {17, 149}}, {"imgEvlBig", {130, 149}}, {"imgPauseBig", {17, 233}},
        {"imgNoticeBig", {130, 233}}, {"imgLogin", {30, 233}},   {"imgLoginBig", {17, 233}},
    };
    // The structured binding gives each picture's name and expected position.
    for (const auto& [name, place] : places)
        EXPECT_EQ(place, child(name)->pos()) << name;
}

// Hovering a small picture shows its big one and hides every other. imgBg and img3 show none, and
// a later hover over imgWelcome shows its picture again.
TEST_F(PanelTest, HoverShowsExactlyOneBigPicture)
{
    TfmMain& panel = createPanel();
    const char* bigOnes[] = {"imgWelcomeBig", "imgEvlBig", "imgPauseBig", "imgNoticeBig", "imgLoginBig"};
    struct Case
    {
        const char* sender;
        const char* shown; // nullptr: none
    };
    const Case serving[] = {{"imgWelcome", "imgWelcomeBig"}, {"imgEvl", "imgEvlBig"},    {"imgPause", "imgPauseBig"},
                            {"imgNotice", "imgNoticeBig"},   {"imgBg", nullptr},         {"img3", nullptr},
                            {"imgWelcome", "imgWelcomeBig"}, {"imgLogin", "imgLoginBig"}};
    for (const Case& c : serving) {
        panel.ShowBigImageFor(child(c.sender));
        for (const char* big : bigOnes)
            EXPECT_EQ(c.shown && QByteArray(c.shown) == big, child(big)->isVisibleTo(&panel))
                << c.sender << " -> " << big;
    }

    // Paused: only the resume button's big picture ever shows.
    panel.actions().Pause();
    // Pausing shows the resume button, imgLogin.
    ASSERT_TRUE(child("imgLogin")->isVisibleTo(&panel));
    panel.ShowBigImageFor(child("imgLogin"));
    EXPECT_TRUE(child("imgLoginBig")->isVisibleTo(&panel));
    for (const char* sender : {"imgWelcome", "imgEvl", "imgNotice", "imgBg"}) {
        // imgLogin's big picture is shown first, so each check also proves that the other sender
        // hid it.
        panel.ShowBigImageFor(child("imgLogin"));
        panel.ShowBigImageFor(child(sender));
        for (const char* big : bigOnes) {
            EXPECT_FALSE(child(big)->isVisibleTo(&panel)) << sender << " -> " << big;
        }
    }
}

// Each click calls the device once whatever the result. A result of 1 refuses, and the pictures
// stay as they were. For example, a refused and an accepted pause make 2 Pause calls.
TEST_F(PanelTest, PauseAndResumeChangeOnlyThePicturesTheyName)
{
    TfmMain& panel = createPanel();
    panel.show();
    const char* const pictures[] = {"imgEvl",        "imgPause",     "imgNotice",   "imgWelcome", "imgEvlBig",
                                    "imgWelcomeBig", "imgNoticeBig", "imgPauseBig", "imgLogin",   "imgLoginBig"};
    const auto shown = [&] {
        QStringList names;
        for (const char* name : pictures) {
            if (child(name)->isVisibleTo(&panel))
                names << QLatin1String(name);
        }
        return names;
    };
    const QStringList small = {QStringLiteral("imgEvl"), QStringLiteral("imgPause"), QStringLiteral("imgNotice"),
                               QStringLiteral("imgWelcome")};
    struct Step
    {
        const char* what;
        const char* hover;    // the small button the mouse is over
        const char* click;    // the large picture clicked, nullptr for none
        int32_t deviceResult; // of the call the click makes
        QStringList shownAfter;
    };
    const Step steps[] = {
        {"pause refused", "imgPause", "imgPauseBig", 1, small + QStringList{QStringLiteral("imgPauseBig")}},
        // The large pause picture stays around the resume button that comes.
        {"pause", "imgPause", "imgPauseBig", 0,
         small + QStringList{QStringLiteral("imgPauseBig"), QStringLiteral("imgLogin")}},
        {"over the resume button", "imgLogin", nullptr, 0,
         small + QStringList{QStringLiteral("imgLogin"), QStringLiteral("imgLoginBig")}},
        {"resume refused", "imgLogin", "imgLoginBig", 1,
         small + QStringList{QStringLiteral("imgLogin"), QStringLiteral("imgLoginBig")}},
        {"resume", "imgLogin", "imgLoginBig", 0, small},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The fake timer is fired by hand before each step, so no step waits on real time.
        m_timer->fire();
        // Both replies are set at every step, because the step's click may reach either call.
        m_device.reply("Pause", step.deviceResult, QStringLiteral("设备忙"));
        m_device.reply("Resume", step.deviceResult, QStringLiteral("设备忙"));
        panel.ShowBigImageFor(child(step.hover));
        if (step.click)
            QTest::mouseClick(child(step.click), Qt::LeftButton);
        EXPECT_EQ(step.shownAfter, shown());
    }
    EXPECT_EQ(2, m_device.count(QStringLiteral("Pause")));
    EXPECT_EQ(2, m_device.count(QStringLiteral("Resume")));
}

TEST_F(PanelTest, NoComponentHasATooltipOrACursorOfItsOwn)
{
    TfmMain& panel = createPanel();
    // This covers every descendant widget of the panel, not just direct children.
    for (const QWidget* widget : panel.findChildren<QWidget*>()) {
        EXPECT_TRUE(widget->toolTip().isEmpty()) << widget->objectName().toStdString();
        EXPECT_FALSE(widget->testAttribute(Qt::WA_SetCursor)) << widget->objectName().toStdString();
    }
}

TEST_F(PanelTest, MovingTheMouseOntoTheBlockBackdropHidesTheBigPictures)
{
    TfmMain& panel = createPanel();
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    QWidget* big = child("imgWelcomeBig");
    // Real moves, through the window: over the small welcome button, then to a corner of the
    // block's backdrop that no button covers.
    QTest::mouseMove(&panel, child("imgWelcome")->geometry().center());
    // The hover comes through real window events, so it is waited for with a time limit rather
    // than checked at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return big->isVisible(); }, 2000));
    const QPoint backdrop(6, 322);
    // This makes sure the point hits the backdrop img3 and no button over it.
    ASSERT_EQ(child("img3"), panel.childAt(backdrop));
    QTest::mouseMove(&panel, backdrop);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !big->isVisible(); }, 2000));
}

TEST_F(PanelTest, ClicksOnBigPicturesRunTheActions)
{
    TfmMain& panel = createPanel();
    panel.show();
    // Cleared so the calls recorded at creation do not count.
    m_device.calls.clear();
    struct Case
    {
        const char* small;
        const char* big;
        const char* call;
    };
    const Case cases[] = {{"imgWelcome", "imgWelcomeBig", "Welcome(0)"},
                          {"imgEvl", "imgEvlBig", "Appraise(0)"},
                          {"imgPause", "imgPauseBig", "Pause(0)"},
                          {"imgLogin", "imgLoginBig", "Resume()"}};
    for (const Case& c : cases) {
        panel.ShowBigImageFor(child(c.small));
        QWidget* big = child(c.big);
        ASSERT_TRUE(big->isVisible()) << c.big;
        QTest::mouseClick(big, Qt::LeftButton);
        // value() gives an empty string on an empty list, so a click that made no call fails the
        // comparison instead of crashing.
        EXPECT_EQ(QString::fromLatin1(c.call), m_device.calls.value(m_device.calls.size() - 1)) << c.big;
        m_timer->fire();
    }
    // The final Resume brings the pause button back and hides the resume button.
    EXPECT_FALSE(child("imgLogin")->isVisible());
    EXPECT_TRUE(child("imgPause")->isVisible());
}

TEST_F(PanelTest, TrayMenuAndDoubleClickOnlyAfterLogin)
{
    TfmMain& panel = createPanel();
    QSystemTrayIcon* tray = panel.trayIcon();
    // Before AttachTrayMenu, the icon has no menu and a double-click does not show the panel.
    EXPECT_EQ(nullptr, tray->contextMenu());
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_FALSE(panel.isVisible());

    panel.AttachTrayMenu(true);
    ASSERT_EQ(panel.trayMenu(), tray->contextMenu());
    QStringList captions;
    for (QAction* action : tray->contextMenu()->actions())
        captions << (action->isSeparator() ? QStringLiteral("-") : action->text());
    EXPECT_EQ((QStringList{QStringLiteral("显示主界面"), QStringLiteral("参数设置"), QStringLiteral("关于评价器"),
                           QStringLiteral("-"), QStringLiteral("退出")}),
              captions);
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(panel.isVisible());
}

TEST_F(PanelTest, MinimizeWithoutATrayKeepsTheWindowReachable)
{
    TfmMain& panel = createPanel();
    panel.show();
    // The minimize button then leaves the panel visible but minimized, so it stays reachable
    // without a tray.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()); // offscreen has no tray
    QTest::mouseClick(child("btnMin"), Qt::LeftButton);
    EXPECT_TRUE(panel.isVisible());
    EXPECT_TRUE(panel.isMinimized());
}

TEST_F(PanelTest, CloseButtonGoesOffDutyAndAFailureKeepsThePanelOpen)
{
    TfmMain& panel = createPanel();
    panel.show();
    // Logout's result of 1 keeps the panel open and shows the balloon below. The second click
    // makes a second Logout call and the panel goes.
    m_device.reply("Logout", 1);
    QTest::mouseClick(child("btnClose"), Qt::LeftButton);
    EXPECT_EQ(1, m_device.count(QStringLiteral("Logout")));
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(QStringList{QStringLiteral("设备响应超时，设备下班失败")}, m_notes.balloons);
    QTest::mouseClick(child("btnClose"), Qt::LeftButton);
    EXPECT_EQ(2, m_device.count(QStringLiteral("Logout")));
    EXPECT_FALSE(panel.isVisible());
}

// The login sequence against the real site server on loopback, with the demo staff.
class PanelLoginTest : public PanelTest
{
protected:
    void SetUp() override
    {
        PanelTest::SetUp();
        // The site server is started with its data directory and its log inside the temporary
        // directory. Config.ini then points the panel at the server's loopback port.
        ASSERT_NO_THROW(m_site =
                            std::make_unique<SiteProcess>(m_dir.filePath(QStringLiteral("site-data")).toStdString(),
                                                          m_dir.filePath(QStringLiteral("site.jsonl")).toStdString()));
        writeConfig(
            QStringLiteral("[System]\nDevID=7\n[Server]\nIP=127.0.0.1\nPort=%1\n").arg(m_site->port()).toUtf8());
    }
    void TearDown() override
    {
        // The site server is stopped before the base TearDown destroys the panel and restores the
        // directory.
        m_site.reset();
        PanelTest::TearDown();
    }
    std::unique_ptr<SiteProcess> m_site;
};

TEST_F(PanelLoginTest, SuccessFillsThePanelAndAttachesTheMenu)
{
    TfmMain& panel = createPanel();
    // The picture before the login, so the check below can tell that the login replaced it.
    const QImage placeholder = panel.findChild<ImageBox*>(QStringLiteral("imgHeadPic"))->image();
    ASSERT_TRUE(panel.StaffLogin(QStringLiteral("demo"), QStringLiteral("demo123")));
    EXPECT_EQ(QStringLiteral("A1024"), child<QLabel>("lblWorkNo")->text());
    EXPECT_EQ(QStringLiteral("张伟"), child<QLabel>("lblWorkName")->text());
    EXPECT_EQ(QStringLiteral("个人业务部"), child<QLabel>("lblDeptName")->text());
    const QImage photo = panel.findChild<ImageBox*>(QStringLiteral("imgHeadPic"))->image();
    EXPECT_FALSE(photo.isNull());
    EXPECT_NE(placeholder, photo);
    EXPECT_EQ(1, m_device.count(QStringLiteral("Login(demo)")));
    EXPECT_EQ(panel.trayMenu(), panel.trayIcon()->contextMenu());
    // On failure, the message lists every balloon joined by "|". None may mention the head
    // picture.
    EXPECT_TRUE(m_notes.balloons.filter(QStringLiteral("头像")).isEmpty()) << m_notes.balloons.join('|').toStdString();
}

TEST_F(PanelLoginTest, WrongPasswordIsNoStaffAndTouchesNothing)
{
    TfmMain& panel = createPanel();
    // A wrong password makes no Login call to the device and attaches no menu.
    EXPECT_FALSE(panel.StaffLogin(QStringLiteral("demo"), QStringLiteral("wrong")));
    EXPECT_EQ(0, m_device.count(QStringLiteral("Login")));
    EXPECT_EQ(nullptr, panel.trayIcon()->contextMenu());
}

TEST_F(PanelLoginTest, DeviceRefusalLeavesTheStaffShownWithoutMenu)
{
    struct Case
    {
        OleVariant lastError;
        QString text;
    };
    // The device's last error becomes the AppError message. A string is used as it is, an empty
    // variant becomes the timeout text, and a number becomes its decimal digits.
    const Case cases[] = {{QStringLiteral("设备未连接"), QStringLiteral("设备未连接")},
                          {OleVariant{}, QStringLiteral("设备响应超时")},
                          {qint32(42), QStringLiteral("42")}};
    TfmMain& panel = createPanel();
    for (const Case& c : cases) {
        m_device.reply("Login", 1, c.lastError);
        try {
            panel.StaffLogin(QStringLiteral("demo"), QStringLiteral("demo123"));
            ADD_FAILURE() << "no exception";
        } catch (const AppError& e) {
            EXPECT_EQ(c.text, e.message());
        }
        // The staff labels are already filled when the device refuses. The menu stays off and
        // hotkey slot 1 stays at -1.
        EXPECT_EQ(QStringLiteral("张伟"), child<QLabel>("lblWorkName")->text());
        EXPECT_EQ(nullptr, panel.trayIcon()->contextMenu());
        EXPECT_EQ(-1, panel.HotKeyId(1));
    }
}

TEST_F(PanelLoginTest, UnreachableServiceRaisesTheBindingsText)
{
    // Port 1 on loopback, where the server reached by the WSDL address is expected to be
    // unreachable.
    writeConfig("[System]\nDevID=7\n[Server]\nIP=127.0.0.1\nPort=1\n");
    TfmMain& panel = createPanel();
    try {
        panel.StaffLogin(QStringLiteral("demo"), QStringLiteral("demo123"));
        ADD_FAILURE() << "no exception";
    } catch (const AppError& e) {
        EXPECT_TRUE(
            e.message().startsWith(QStringLiteral("Unable to load WSDL File/Location: "
                                                  "http://127.0.0.1:1/API/ClientInterface.asmx?WSDL.  Error [")))
            << e.message().toStdString();
        // The bindings' error text must not contain the password.
        EXPECT_FALSE(e.message().contains(QStringLiteral("demo123")));
    }
}

} // namespace
