/*
 * Picks one mode from the command line and runs it. --ctl hands the remaining arguments to
 * ControlCommand. --pair-device runs the device pairing and --diagnose runs the checks. Anything
 * else starts the terminal through RunVantrel with only the arguments that are not ours. Before
 * any mode, core dumps are turned off and libcurl is initialised, so every later libcurl user, the
 * driver among them, gets that set-up. Tracing starts once the options are read, and stops after
 * the pairing, diagnose or terminal run returns.
 */
#include "service/CurlLibrary.h"
#include "session/DevicePairing.h"
#include "session/Diagnose.h"
#include "shell/ControlCommand.h"
#include "shell/CoreDumps.h"
#include "shell/Trace.h"
#include "ui/Application.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <cstring>
#include <vector>

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "unknown"
#endif

namespace {

// Printed whole by --help and after the reason of every usage error.
const char* const kUsage =
    "usage: vantrel [--trace FILE] [Qt options]   run the terminal in the current directory\n"
    "       vantrel --diagnose [--login NAME] [--trace FILE]\n"
    "                                             check Config.ini, the staff service, the driver and\n"
    "                                             the communication server; --login also tries a\n"
    "                                             login, with the password read from standard input\n"
    "       vantrel --ctl COMMAND                 drive the running terminal (vantrel --ctl --help)\n"
    "       vantrel --pair-device CODE | -        pair this terminal with the device Config.ini names,\n"
    "                                             by the site's one-time code (-: read from standard\n"
    "                                             input); the device key goes to Device.key\n"
    "       vantrel --version | --help\n"
    "environment: VANTREL_TRACE=FILE (as --trace), VANTREL_EVALUATOR=/absolute/path/to/driver.so\n"
    "guides (Chinese, with pictures): /usr/share/doc/vantrel/zh/\n";

// Writes the reason, then the usage, to standard error; 2 is the status main returns for every
// refused command line.
int usageError(const char* why)
{
    std::fprintf(stderr, "vantrel: %s\n%s", why, kUsage);
    return 2;
}

// A null path leaves the choice to the environment through Trace::startFromEnvironment; a path
// given with --trace is used instead, and the environment is then not consulted.
void startTrace(const char* path)
{
    QString error;
    const bool started =
        path ? Trace::start(QString::fromLocal8Bit(path), &error) : Trace::startFromEnvironment(&error);
    // A trace that cannot be written is no reason not to serve the counter.
    if (!started)
        std::fprintf(stderr, "vantrel: no trace: %s\n", qUtf8Printable(error));
}

} // namespace

int main(int argc, char** argv)
{
    // Failing to turn core dumps off is reported, but the program still runs.
    if (!DisableCoreDumps())
        std::fprintf(stderr, "vantrel: core dumps could not be turned off\n");
    // Before the driver is loaded: whoever initialises libcurl first chooses its allocator.
    InitCurlLibrary();
    // --ctl counts only as the first argument; everything after it goes to ControlCommand as it
    // is, so --trace and the options below mean nothing in this mode.
    if (argc > 1 && std::strcmp(argv[1], "--ctl") == 0) {
        QCoreApplication app(argc, argv);
        QStringList arguments;
        for (int i = 2; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        // Only a lone --help or -h prints the control usage; with any other argument beside them,
        // they go to ControlCommand::run like the rest.
        if (arguments.size() == 1 &&
            (arguments.first() == QLatin1String("--help") || arguments.first() == QLatin1String("-h"))) {
            std::printf("%s\n", qUtf8Printable(ControlCommand::usage()));
            return 0;
        }
        return ControlCommand::run(arguments);
    }

    // Our options are taken out; whatever remains is the application object's (-platform ...).
    std::vector<char*> rest = {argv[0]};
    const char* tracePath = nullptr;
    bool diagnose = false;
    const char* loginName = nullptr;
    const char* pairCode = nullptr;
    // Each option that takes a value consumes the next argument, and a repeated option keeps its
    // last value. --version or --help ends the run as soon as the loop reaches it, before the
    // checks below.
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--version") == 0) {
            std::printf("vantrel %s\n", VANTREL_VERSION);
            return 0;
        }
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::printf("%s", kUsage);
            return 0;
        }
        if (std::strcmp(arg, "--trace") == 0) {
            if (++i >= argc)
                return usageError("--trace needs a file name");
            tracePath = argv[i];
        } else if (std::strcmp(arg, "--diagnose") == 0) {
            diagnose = true;
        } else if (std::strcmp(arg, "--pair-device") == 0) {
            if (++i >= argc)
                return usageError("--pair-device needs the pairing code (or - to read it)");
            pairCode = argv[i];
        } else if (std::strcmp(arg, "--login") == 0) {
            if (++i >= argc)
                return usageError("--login needs a login name");
            loginName = argv[i];
        } else {
            // Unknown arguments, Qt's own options among them, are kept in their order after
            // argv[0].
            rest.push_back(argv[i]);
        }
    }
    // Checked only after the whole loop, so --login may come before or after --diagnose.
    if (loginName && !diagnose)
        return usageError("--login belongs to --diagnose");
    startTrace(tracePath);

    int code = 0;
    if (pairCode) {
        // Pairing accepts only --trace besides its code: --diagnose, and therefore --login, or any
        // pass-through argument is a usage error.
        if (diagnose || rest.size() > 1)
            return usageError("--pair-device takes no other arguments");
        // Pairing and diagnose need only a core application, which lives until the mode returns.
        QCoreApplication app(argc, argv);
        DevicePairingOptions options;
        options.code = QString::fromLocal8Bit(pairCode);
        code = RunDevicePairing(options);
    } else if (diagnose) {
        if (rest.size() > 1)
            return usageError("--diagnose takes no other arguments");
        QCoreApplication app(argc, argv);
        DiagnoseOptions options;
        if (loginName)
            options.loginName = QString::fromLocal8Bit(loginName);
        code = RunDiagnose(options);
    } else {
        // The count leaves out the terminator; the null pushed after it ends the array as argv
        // does. For example, vantrel --trace t.log -platform offscreen gives count 3: argv[0],
        // -platform and offscreen.
        int restCount = int(rest.size());
        rest.push_back(nullptr);
        code = RunVantrel(restCount, rest.data());
    }
    Trace::stop();
    return code;
}
