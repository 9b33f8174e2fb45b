// Registers global hotkeys with the program's own GlobalHotkeys on the X server of DISPLAY and
// reports on stdout what happens, one line each:
//   registered <id> ok|taken     for each ID=VALUE argument, then "ready"
//   activated <id>               for every hotkey press
// Commands on stdin, one per line: register <id> <value>, unregister <id>, suspend, resume,
// quit (or end of input).
#include "hotkeys/GlobalHotkeys.h"
#include "hotkeys/X11HotkeyBackend.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QStringList>
#include <cstdio>
#include <unistd.h>

namespace {

void say(const QString& line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void registerOne(GlobalHotkeys& hotkeys, int id, const QString& value)
{
    bool ok = false;
    const uint word = value.toUInt(&ok, 0);
    const bool taken = ok && word <= 0xFFFF && hotkeys.registerHotkey(id, quint16(word));
    say(QStringLiteral("registered %1 %2").arg(id).arg(taken ? QStringLiteral("ok") : QStringLiteral("taken")));
}

void command(GlobalHotkeys& hotkeys, const QString& line)
{
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return;
    const QString& verb = words[0];
    if (verb == QLatin1String("register") && words.size() == 3) {
        registerOne(hotkeys, words[1].toInt(), words[2]);
    } else if (verb == QLatin1String("unregister") && words.size() == 2) {
        hotkeys.unregisterHotkey(words[1].toInt());
        say(QStringLiteral("unregistered %1").arg(words[1]));
    } else if (verb == QLatin1String("suspend")) {
        hotkeys.suspend();
        say(QStringLiteral("suspended"));
    } else if (verb == QLatin1String("resume")) {
        hotkeys.resume();
        say(QStringLiteral("resumed"));
    } else if (verb == QLatin1String("quit")) {
        QCoreApplication::quit();
    } else {
        say(QStringLiteral("unknown ") + line);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    GlobalHotkeys hotkeys;
    QObject::connect(&hotkeys, &GlobalHotkeys::activated, [](int id) { say(QStringLiteral("activated %1").arg(id)); });

    // The test is about the X11 backend; anything else would pass for the wrong reason.
    if (!dynamic_cast<X11HotkeyBackend*>(GlobalHotkeys::createBackend().get())) {
        say(QStringLiteral("no-x11"));
        return 2;
    }

    const QStringList args = app.arguments().mid(1);
    for (const QString& arg : args) {
        const qsizetype eq = arg.indexOf(QLatin1Char('='));
        if (eq > 0)
            registerOne(hotkeys, arg.left(eq).toInt(), arg.mid(eq + 1));
    }
    say(QStringLiteral("ready"));

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[512];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            command(hotkeys, QString::fromUtf8(pending.left(end)).trimmed());
            pending.remove(0, end + 1);
        }
    });
    return app.exec();
}
