#pragma once

#include "device/OrvoAppraise.h"
#include "device/ServiceActions.h"
#include "hotkeys/ActionHotkeys.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>

class HeadPhotoClient;
class ImageBox;
class LoginSequence;
class PictureButton;
class QAction;
class QLabel;
class QMenu;
class QSystemTrayIcon;
class TrayNotifier;
class TfmMsg;

// The main panel: who is on duty, the two-by-two block of action buttons, the tray icon. It
// hosts the evaluator control, the photo downloader, the busy timer and the global hotkeys.
class TfmMain : public QWidget
{
    Q_OBJECT
public:
    struct Options
    {
        // Off in tests, which install a recording notifier of their own.
        bool installNotifier = true;
        // The busy timer; a QTimer-backed one when empty.
        std::unique_ptr<OperTimer> operTimer;
        // The global hotkeys; a real one (X11 where available) when empty.
        std::unique_ptr<GlobalHotkeys> hotkeys;
    };

    // Runs the creation step: loads Config.ini, sets the control's properties and connects it.
    explicit TfmMain(std::unique_ptr<TOrvoAppraise> control);
    TfmMain(std::unique_ptr<TOrvoAppraise> control, Options options);
    ~TfmMain() override;

    // The dialogs the panel opens: the notice dialog (notice action) and the settings dialog
    // (tray item "参数设置").
    void setNoticeDialog(TfmMsg* dialog);
    void setShowSettings(std::function<void()> showSettings);

    // Runs the login sequence and shows what it brings: true when both the staff service and the
    // device accepted the login, false when the service returned no staff; throws with the text
    // to show otherwise.
    bool StaffLogin(const QString& loginName, const QString& password);
    const LoginSequence& loginSequence() const { return *m_loginSequence; }

    void LayoutBigImages();
    void ShowBigImageFor(QWidget* sender);

    // Registers the hotkeys of the settings and tells the operator in a balloon about the keys
    // that cannot be had.
    void RegisterHotKeys();
    void UnregisterHotKeys() { m_hotKeys.UnregisterHotKeys(); }
    // A hotkey message: runs the action of every slot whose identifier matches.
    void HotKeyMessage(qint32 id);
    qint32 HotKeyId(int slot) const { return m_hotKeys.HotKeyId(slot); }

    // Restores the window from the tray (or a minimized state) and brings it to the front.
    void RestoreMainWindow();
    // Minimizes to the tray where one exists; otherwise minimizes normally.
    void MinimizeApplication();
    // The tray pop-up menu is attached after a successful login.
    void AttachTrayMenu(bool attached);
    bool trayMenuAttached() const { return m_trayMenuAttached; }

    // An ending from outside (signal, session end): goes off duty, and ends even when the
    // device refuses, after one more attempt.
    void EndFromOutside();

    TOrvoAppraise& control() { return *orvoApp; }
    ServiceActions& actions() { return *m_actions; }
    QSystemTrayIcon* trayIcon() const { return cti; }
    QMenu* trayMenu() const { return pmCti; }

    static constexpr int kDesignedWidth = 837;
    static constexpr int kShownWidth = 256;
    static constexpr int kHeight = 330;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate();
    void createComponents();
    void createTray();
    void startDrag(QMouseEvent* event);
    void onTrayActivated(int reason);
    void showImgLogin(bool paused);
    void sizeLabels();

    std::unique_ptr<TOrvoAppraise> orvoApp;
    std::unique_ptr<OperTimer> tmrOper;
    ActionHotkeys m_hotKeys;
    std::unique_ptr<HeadPhotoClient> idhtpImg;
    std::unique_ptr<LoginSequence> m_loginSequence;
    std::unique_ptr<TrayNotifier> m_notifier;
    ServiceActions* m_actions = nullptr;
    QPointer<TfmMsg> m_noticeDialog;
    std::function<void()> m_showSettings;

    bool m_trayMenuAttached = false;
    // Set once an ending from outside has been off duty: the closing that follows is no request.
    bool m_offDutyDone = false;
    bool m_labelsSized = false;
    bool m_manualDrag = false;
    QPoint m_dragOffset;

    ImageBox* imgBg = nullptr;
    ImageBox* img3 = nullptr;
    ImageBox* img4 = nullptr;
    QLabel* lblWorkName = nullptr;
    QLabel* lblDeptName = nullptr;
    QLabel* lblWorkNo = nullptr;
    ImageBox* imgHeadPic = nullptr;
    ImageBox* imgEvl = nullptr;
    ImageBox* imgPause = nullptr;
    ImageBox* imgNotice = nullptr;
    ImageBox* imgWelcome = nullptr;
    PictureButton* btnClose = nullptr;
    PictureButton* btnMin = nullptr;
    ImageBox* imgEvlBig = nullptr;
    ImageBox* imgWelcomeBig = nullptr;
    ImageBox* imgNoticeBig = nullptr;
    ImageBox* imgPauseBig = nullptr;
    ImageBox* imgLogin = nullptr;
    ImageBox* imgLoginBig = nullptr;

    QSystemTrayIcon* cti = nullptr;
    QMenu* pmCti = nullptr;

    bool eventFilter(QObject* watched, QEvent* event) override;
};
