#include "Application.h"

#include "FormLook.h"

#include "MessageDialog.h"
#include "Pictures.h"
#include "TfmLogin.h"
#include "TfmMain.h"
#include "TfmMsg.h"
#include "TfmSet.h"
#include "VantrelApplication.h"
#include "service/ClientInterface.h"
#include "session/LoginSequence.h"
#include "session/TerminalControl.h"
#include "shell/ErrorGuard.h"
#include "shell/IniOptUnit.h"
#include "shell/Notify.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <QSessionManager>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT become an event on the GUI thread, where the ending can go off duty.
void watchTerminationSignals(std::function<void()> onSignal)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return;
    ::fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [onSignal = std::move(onSignal)] {
        char buffer[16];
        [[maybe_unused]] ssize_t got = ::read(g_signalPipe[0], buffer, sizeof buffer);
        onSignal();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

// The credentials dialog for a staff service or proxy that asks for authentication.
bool askCredentials(const CredentialsRequest& request, QString& user, QString& password)
{
    QDialog dialog(QApplication::activeModalWidget());
    dialog.setWindowTitle(request.proxy ? QStringLiteral("代理服务器需要身份验证")
                                        : QStringLiteral("服务器需要身份验证"));
    auto* layout = new QFormLayout(&dialog);
    auto* where =
        new QLabel(request.url + (request.realm.isEmpty() ? QString() : QStringLiteral("\n") + request.realm));
    // The realm is the server's text.
    where->setTextFormat(Qt::PlainText);
    where->setWordWrap(true);
    layout->addRow(where);
    auto* userEdit = new QLineEdit(&dialog);
    userEdit->setObjectName(QStringLiteral("credentialsUser"));
    auto* passwordEdit = new QLineEdit(&dialog);
    passwordEdit->setObjectName(QStringLiteral("credentialsPassword"));
    passwordEdit->setEchoMode(QLineEdit::Password);
    layout->addRow(QStringLiteral("用户名"), userEdit);
    layout->addRow(QStringLiteral("密码"), passwordEdit);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addRow(buttons);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    user = userEdit->text();
    password = passwordEdit->text();
    return true;
}

// The evaluator control cannot be created: the program cannot do anything useful.
[[noreturn]] void applicationErrorExit(std::exception_ptr error)
{
    Pictures::waitForPrerender();
    const QString text = ApplicationErrorText(error);
    // Also on standard error, for whoever reads the session's log on a counter PC.
    std::fprintf(stderr, "Application Error: %s\n", qUtf8Printable(text));
    MessageDialog box(MessageDialog::Icon::Critical, QStringLiteral("Application Error"), text);
    box.setObjectName(QStringLiteral("applicationError"));
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    std::exit(1);
}

} // namespace

int RunVantrel(int argc, char** argv)
{
    // The settings object and the staff service's registration.
    auto settings = std::make_unique<TIniOpt>();
    IniOpt = settings.get();
    RegisterClientInterface();

    // The application object.
    VantrelApplication app(argc, argv);
    FormLook::useCjkFallback();
    SetCredentialsPrompt(askCredentials);

    // One terminal per user and display: two would fight over the device and the hotkeys. A
    // second start brings the first to the front and ends before it touches the device.
    TerminalControl terminalControl;
    QString claimMessage;
    switch (terminalControl.claim(&claimMessage)) {
    case TerminalControl::Claim::Claimed:
        break;
    case TerminalControl::Claim::AlreadyRunning:
        std::fprintf(stderr, "vantrel: %s\n", qUtf8Printable(claimMessage));
        IniOpt = nullptr;
        return 0;
    case TerminalControl::Claim::Unavailable:
        std::fprintf(stderr, "vantrel: %s\n", qUtf8Printable(claimMessage));
        break;
    }

    // The login dialog's pictures (text in a face of their own) render on a thread of their own
    // while the panel's creation step loads the driver and waits for the server.
    const QScreen* screen = QGuiApplication::primaryScreen();
    Pictures::Prerender loginPictures(TfmLogin::pictures(), screen ? screen->devicePixelRatio() : 1.0);

    // The main panel, with its creation step.
    std::unique_ptr<TOrvoAppraise> control;
    try {
        control = TOrvoAppraise::Create();
    } catch (...) {
        applicationErrorExit(std::current_exception());
    }
    // The panel's own kind of busy timer, handed in so that the control channel can tell
    // whether the terminal is busy without asking the guard (which would show its balloon).
    TfmMain::Options panelOptions;
    auto operTimer = std::make_unique<QtOperTimer>();
    const OperTimer* busyTimer = operTimer.get();
    panelOptions.operTimer = std::move(operTimer);
    auto fmMain = std::make_unique<TfmMain>(std::move(control), std::move(panelOptions));

    // The settings dialog, then the notice dialog.
    auto fmSet = std::make_unique<TfmSet>(*IniOpt);
    auto fmMsg = std::make_unique<TfmMsg>();
    fmMain->setNoticeDialog(fmMsg.get());
    fmMain->setShowSettings([&] { fmSet->exec(); });
    terminalControl.setActions(&fmMain->actions(), busyTimer);

    bool loggedIn = false;
    watchTerminationSignals([&] {
        if (loggedIn)
            fmMain->EndFromOutside();
        else
            QCoreApplication::exit(0);
    });
    // The desktop session ending is an ending from outside as well.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app, [&](QSessionManager&) {
        if (loggedIn)
            fmMain->EndFromOutside();
    });

    // The login gate.
    auto fmLogin = std::make_unique<TfmLogin>(
        [&](const QString& name, const QString& password) { return fmMain->StaffLogin(name, password); },
        [&] { fmSet->exec(); });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, fmLogin.get(), [&] { fmLogin->reject(); });
    // A second start brings the login dialog to the front while it is open, the panel after it.
    QPointer<TfmLogin> loginDialog = fmLogin.get();
    QPointer<TfmMain> panel = fmMain.get();
    terminalControl.setBringToFront([loginDialog, panel, &loggedIn] {
        if (loginDialog && loginDialog->isVisible()) {
            if (loginDialog->isMinimized())
                loginDialog->showNormal();
            loginDialog->raise();
            loginDialog->activateWindow();
        } else if (loggedIn && panel) {
            panel->RestoreMainWindow();
        }
    });
    const int result = fmLogin->exec();
    fmLogin.reset();

    // Only a successful login runs the program.
    int code = 0;
    if (result == QDialog::Accepted) {
        loggedIn = true;
        const LoginSequence& login = fmMain->loginSequence();
        terminalControl.setOnDuty(login.loginName(), *login.onDuty());
        fmMain->show();
        code = app.exec();
    }
    terminalControl.setActions(nullptr, nullptr);
    terminalControl.setBringToFront({});
    fmMsg.reset();
    fmSet.reset();
    fmMain.reset();
    SetNotifier(nullptr);
    IniOpt = nullptr;
    return code;
}
