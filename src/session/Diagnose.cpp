/*
 * Runs the --diagnose checks in a fixed order and prints one line per result through Report, which
 * counts failures for the exit status. RunDiagnose points the global IniOpt at its own settings
 * for the duration and reads the password first when a login is wanted. It then checks the server
 * address; only when that resolves does it check the service description, namespace and endpoint.
 * After that it loads the driver, connects the device and, if a login name was given, tries a
 * staff login, the photo and a device login. Each check catches its own exceptions, so a failure
 * is reported and the later checks still run.
 */
#include "Diagnose.h"

#include "DeviceConnection.h"
#include "LoginSequence.h"
#include "LoginTexts.h"

#include "common/HotkeySlots.h"
#include "device/DriverLibrary.h"
#include "device/OrvoAppraise.h"
#include "hotkeys/HotkeyValue.h"
#include "service/ClientInterface.h"
#include "service/HeadPhotoClient.h"
#include "service/HttpTransport.h"
#include "service/THTTPRIO.h"
#include "service/WsdlDescription.h"
#include "shell/ControlChannel.h"
#include "shell/ControlProtocol.h"
#include "shell/ErrorGuard.h"
#include "shell/IniOptUnit.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QUrl>

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Reading stops once this many bytes are held; the character read at that point and anything after
// it are not kept.
constexpr qsizetype kMaxPasswordBytes = 4096;

// Prints in fixed columns: "ok    ", "FAIL  ", or a six-space indent for notes. Each line is
// flushed at once, so results show before a slow check returns. Only fail adds to failures().
class Report
{
public:
    explicit Report(std::FILE* out) : m_out(out) {}

    void line(const QString& text)
    {
        const QByteArray bytes = text.toUtf8() + '\n';
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_out);
        std::fflush(m_out);
    }
    void pass(const QString& what, const QString& detail = {})
    {
        line(QStringLiteral("ok    ") + what + (detail.isEmpty() ? QString() : QStringLiteral(": ") + detail));
    }
    void fail(const QString& what, const QString& shown)
    {
        ++m_failures;
        line(QStringLiteral("FAIL  ") + what + QStringLiteral(": ") + shown);
    }
    void note(const QString& text) { line(QStringLiteral("      ") + text); }
    int failures() const { return m_failures; }

private:
    std::FILE* m_out;
    int m_failures = 0;
};

QString errorText()
{
    // Meaningful only inside a catch handler, where current_exception refers to the exception
    // being handled.
    return ExceptionMessage(std::current_exception());
}

// One line from the stream, without its line end.
QString readPassword(std::FILE* input)
{
    // Typed at a terminal, the password must not be echoed on the screen.
    const int fd = ::fileno(input);
    termios saved = {};
    // Echo is turned off only when the stream is a terminal whose settings could be read; a pipe
    // is read as it is.
    const bool terminal = fd >= 0 && ::isatty(fd) && ::tcgetattr(fd, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
        std::fputs("Password: ", stderr);
        std::fflush(stderr);
    }
    QByteArray bytes;
    for (int c = std::fgetc(input); c != EOF && c != '\n'; c = std::fgetc(input)) {
        if (bytes.size() >= kMaxPasswordBytes)
            break;
        bytes.append(char(c));
    }
    // The saved settings are restored first. A newline then goes to stderr, because the user's
    // Enter key was not echoed.
    if (terminal) {
        ::tcsetattr(fd, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    // A line ended by CRLF leaves a '\r' behind, which is chopped so the password matches what was
    // typed.
    if (bytes.endsWith('\r'))
        bytes.chop(1);
    QString password = QString::fromUtf8(bytes);
    // The raw bytes are overwritten before the buffer is released; the returned QString is
    // overwritten later by wipe.
    bytes.fill('\0');
    return password;
}

void wipe(QString& text)
{
    // Overwrites the characters before clear releases the string.
    text.fill(QChar(u'\0'));
    text.clear();
}

bool checkAddress(Report& report, const QString& host)
{
    if (host.trimmed().isEmpty()) {
        report.fail(QStringLiteral("server address"), QStringLiteral("Config.ini names no server ([Server] IP)"));
        return false;
    }
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Resolves the name, or parses a literal address, for either IPv4 or IPv6; no connection is
    // made.
    const int rc = ::getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &found);
    if (rc != 0) {
        report.fail(QStringLiteral("server address %1").arg(host), QString::fromLocal8Bit(gai_strerror(rc)));
        return false;
    }
    QStringList addresses;
    // An address listed more than once by getaddrinfo is printed only once.
    for (addrinfo* a = found; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        // The address bytes sit in different fields of sockaddr_in and sockaddr_in6, so the family
        // decides which one is passed to inet_ntop.
        const void* raw = a->ai_family == AF_INET6
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
        if (::inet_ntop(a->ai_family, raw, text, sizeof text) && !addresses.contains(QLatin1String(text)))
            addresses << QLatin1String(text);
    }
    ::freeaddrinfo(found);
    report.pass(QStringLiteral("server address %1").arg(host), addresses.join(QStringLiteral(", ")));
    return true;
}

// The endpoint the description names, asked for its help page: any HTTP answer but 404 means
// the staff service is there. Nothing is posted, so no login is tried by this check.
void checkEndpoint(Report& report, const QString& endpoint)
{
    try {
        // The scheme is checked first, so an endpoint URL with a bad scheme fails before any
        // network request is made.
        THTTPRIO::checkScheme(endpoint);
        HttpTransport transport;
        transport.setTimeouts(THTTPRIO::DefaultConnectTimeoutMs, THTTPRIO::DefaultTimeoutMs);
        transport.setMaxBodyBytes(THTTPRIO::MaxBodyBytes);
        HttpTransport::Request request;
        request.url = endpoint;
        request.soapAction = QStringLiteral("\"\"");
        request.headers = {"Accept: */*"};
        const HttpTransport::Reply reply = transport.perform(request);
        // Only 404 fails; a 405 or a 500 still shows that something answers at that address.
        if (reply.status == 404)
            report.fail(QStringLiteral("staff service endpoint"),
                        QStringLiteral("%1 (%2) - '%3'").arg(reply.statusText).arg(reply.status).arg(endpoint));
        else
            report.pass(QStringLiteral("staff service endpoint"),
                        QStringLiteral("answers (HTTP %1)").arg(reply.status));
    } catch (...) {
        report.fail(QStringLiteral("staff service endpoint"), errorText());
    }
}

// The request is written in the namespace that the description's soap:body names, else in the
// terminal's own. A service built in another namespace than that reads none of the request's
// parameters and answers every login with an empty response, which the login dialog can only
// show as rejected credentials; said here in plain words instead.
void checkNamespace(Report& report, const WsdlDescription& description, const THTTPRIO& rio)
{
    const QString what = QStringLiteral("staff service namespace");
    // When the description gives a body namespace, requests use it, so it passes as it is.
    if (const auto body = description.bodyNamespace(rio.Service(), rio.Port(), QStringLiteral("ClientLogin"))) {
        report.pass(what, *body + QStringLiteral(" (from the description's soap:body)"));
        return;
    }
    const std::optional<QString> described = description.targetNamespace(rio.Service(), rio.Port());
    // When the description yields no target namespace either, this check prints no line.
    if (!described)
        return;
    if (*described == ServiceNamespace) {
        report.pass(what, ServiceNamespace);
        return;
    }
    // An empty target namespace is shown as "missing"; any other is shown in quotes.
    const QString shown =
        described->isEmpty() ? QStringLiteral("missing") : QLatin1Char('\'') + *described + QLatin1Char('\'');
    report.fail(what,
                QStringLiteral("the description's target namespace is %1, but the terminal writes its requests in "
                               "'%2': the service reads no user name or password from them and answers every "
                               "login with an empty response, shown as \"%3\". The site's staff service must "
                               "be built in the namespace '%2'.")
                    .arg(shown, ServiceNamespace, LoginTexts::Rejected));
}

// The description, as the login fetches it: same address, same proxy set-up.
void checkDescription(Report& report, const QString& address)
{
    try {
        THTTPRIO rio;
        // GetClientInterfaceSoap fetches the description into rio. If it throws, the catch below
        // reports the description as failed, so the pass line is printed only after it returns.
        const std::shared_ptr<ClientInterfaceSoap> service = GetClientInterfaceSoap(true, address, &rio);
        const WsdlDescription& description = rio.Description();
        report.pass(QStringLiteral("staff service description"), address);
        const std::optional<QString> endpoint = description.endpoint(rio.Service(), rio.Port());
        if (!endpoint) {
            report.fail(QStringLiteral("staff service endpoint"),
                        QStringLiteral("Unable to retrieve the URL endpoint for Service/Port '%1'/'%2' from WSDL '%3'")
                            .arg(rio.Service(), rio.Port(), address));
            return;
        }
        // When the description gives no soapAction, the action shown is the service namespace
        // followed by the operation name.
        const QString action = description.soapAction(rio.Service(), rio.Port(), QStringLiteral("ClientLogin"))
                                   .value_or(ServiceNamespace + QStringLiteral("ClientLogin"));
        report.note(QStringLiteral("endpoint:   ") + *endpoint);
        report.note(QStringLiteral("SOAPAction: \"%1\"").arg(action));
        // Both checks report on their own, so a namespace mismatch is shown even when the endpoint
        // answers.
        checkNamespace(report, description, rio);
        checkEndpoint(report, *endpoint);
    } catch (...) {
        report.fail(QStringLiteral("staff service description"), errorText());
    }
}

std::unique_ptr<TOrvoAppraise> loadDriver(Report& report)
{
    try {
        std::shared_ptr<DriverLibrary> library = DriverLibrary::load();
        const QString path = QString::fromStdString(library->path());
        // The control takes shared ownership of the library, which stays loaded for as long as the
        // control holds it.
        auto control = std::make_unique<TOrvoAppraise>(library->api(), std::move(library));
        report.pass(QStringLiteral("evaluator driver"), path);
        return control;
    } catch (...) {
        report.fail(QStringLiteral("evaluator driver"), errorText());
        return nullptr;
    }
}

bool connectDevice(Report& report, TOrvoAppraise& control)
{
    // Reads the global IniOpt, which RunDiagnose has pointed at its own settings.
    const QString what = QStringLiteral("communication server %1:%2, device %3")
                             .arg(IniOpt->ServerIP)
                             .arg(IniOpt->ServerPort)
                             .arg(IniOpt->DevID);
    try {
        if (DeviceConnection::open(control, *IniOpt) != 0) {
            report.fail(what, LastErrorText(control));
            return false;
        }
        report.pass(what, QStringLiteral("connected"));
        return true;
    } catch (...) {
        report.fail(what, errorText());
        return false;
    }
}

// True when a terminal of this user and display answers: a device login from here would take
// its staff member off duty.
bool terminalRunning()
{
    // Any reply counts as a running terminal, whatever it says; any thrown error counts as none.
    try {
        ControlChannel::request(ControlChannel::locate(), {{ControlProtocol::CommandField, ControlProtocol::Status}},
                                1000, 5000);
        return true;
    } catch (...) {
        return false;
    }
}

void tryLogin(Report& report, TOrvoAppraise* control, bool deviceConnected, const QString& name, QString& password)
{
    // An empty name fails with the text LoginTexts gives for it, without contacting the service.
    if (name.isEmpty()) {
        report.fail(QStringLiteral("staff login"), LoginTexts::EmptyName);
        return;
    }
    HeadPhotoClient photos;
    const LoginSequence login(*IniOpt, photos);
    std::optional<Staff> staff;
    try {
        staff = login.askService(name, password);
    } catch (...) {
        report.fail(QStringLiteral("staff login %1").arg(name), errorText());
        return;
    }
    // No staff record is the service's empty answer, so it is printed with the operator's
    // rejected-credentials text.
    if (!staff) {
        report.fail(QStringLiteral("staff login %1").arg(name), LoginTexts::Rejected);
        return;
    }
    report.pass(QStringLiteral("staff login %1").arg(name),
                QStringLiteral("%1 %2, %3").arg(staff->st_vCode, staff->st_vName, staff->sDeptName));
    // A photo failure is reported but does not stop the device login, as in LoginSequence::run.
    try {
        const QImage photo = login.fetchPhoto(*staff);
        report.pass(QStringLiteral("staff photo"),
                    QStringLiteral("%1 (%2 x %3)").arg(staff->st_vPhotoUrl).arg(photo.width()).arg(photo.height()));
    } catch (...) {
        report.fail(QStringLiteral("staff photo"),
                    LoginTexts::PhotoFailed + QStringLiteral(" (") + errorText() + QLatin1Char(')'));
    }

    const QString what = QStringLiteral("device login %1").arg(name);
    // control is null when the driver failed to load.
    if (!control || !deviceConnected) {
        report.fail(what, QStringLiteral("not tried: the device is not connected"));
        return;
    }
    // Checked just before the device call, because a device login from here would take the running
    // terminal's staff member off duty.
    if (terminalRunning()) {
        report.fail(what, QStringLiteral("not tried: a terminal runs for this user and display, and the test "
                                         "would take its staff member off duty"));
        return;
    }
    try {
        LoginSequence::putOnDuty(*control, name, password);
        // The device is left as it was found: nobody on duty.
        if (control->Logout() != 0) {
            report.fail(what, QStringLiteral("logged on, but going off duty again failed: ") + LastErrorText(*control));
            return;
        }
        report.pass(what, QStringLiteral("on duty, then off duty again"));
    } catch (...) {
        report.fail(what, errorText());
    }
}

} // namespace

int RunDiagnose(const DiagnoseOptions& options)
{
    Report report(options.output);
    // Read first, so that nothing that follows waits with the password unread in a pipe.
    QString password;
    if (options.loginName)
        password = readPassword(options.passwordInput);

    TIniOpt settings;
    // IniOpt is global and is read by connectDevice and tryLogin. It points at the local settings
    // until it is set back at the end.
    TIniOpt* const previous = IniOpt;
    IniOpt = &settings;
    RegisterClientInterface();

    const QString configPath = ConfigFilePath();
    report.line(QStringLiteral("Vantrel diagnostics"));
    if (QFileInfo::exists(configPath)) {
        report.line(QStringLiteral("Config.ini: ") + configPath);
    } else {
        report.line(
            QStringLiteral("Config.ini: %1 is missing; the terminal starts with the values below").arg(configPath));
    }
    // Loaded whether or not the file exists; the line printed above says which values follow.
    settings.LoadFromFile(configPath);
    report.note(QStringLiteral("[System] DevID = %1").arg(settings.DevID));
    report.note(QStringLiteral("[Server] IP = %1").arg(settings.ServerIP));
    report.note(QStringLiteral("[Server] Port = %1").arg(settings.ServerPort));
    for (const HotkeySlots::Slot& slot : HotkeySlots::kAll) {
        const qint32 value = settings.HotKey(slot.number);
        // Zero or a negative value means no hotkey; a positive value is also shown as key text
        // next to its raw number.
        const QString shown = value > 0 ? HotkeyValue(quint16(value)).text() : QStringLiteral("none");
        report.note(QStringLiteral("[HotKey] %1 = %2 (%3)").arg(slot.iniKey).arg(value).arg(shown));
    }

    // The description checks need a resolved host, but the driver and device checks run either
    // way.
    const bool resolved = checkAddress(report, settings.ServerIP);
    if (resolved) {
        checkDescription(report, LoginSequence::serviceAddress(settings));
    }
    std::unique_ptr<TOrvoAppraise> control = loadDriver(report);
    // No connection is tried when the driver did not load.
    const bool connected = control && connectDevice(report, *control);
    if (options.loginName)
        tryLogin(report, control.get(), connected, *options.loginName, password);
    // Wiped whether or not a login was tried.
    wipe(password);

    if (report.failures() == 0)
        report.line(QStringLiteral("all checks passed"));
    else
        report.line(QStringLiteral("%1 check(s) failed").arg(report.failures()));
    control.reset();
    IniOpt = previous;
    return report.failures() == 0 ? 0 : 1;
}
