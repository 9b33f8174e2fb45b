/*
 * Speaks device texts one after another through espeak-ng, which runs as a child process with the
 * text on its standard input. `say` adds an utterance to a bounded queue and starts the process
 * only when none is running. When a process ends, fails to start or is killed by the time limit,
 * `finished` logs the utterance to the recorder and starts the next one. `m_process` and
 * `m_current` always describe the single utterance in progress.
 */
#include "Speaker.h"

#include "Recorder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace {
// An utterance that takes longer than this is cut off, so one stuck espeak-ng cannot silence the device.
constexpr int kUtteranceLimitMs = 60000;
// At most this many utterances wait behind the one being spoken. `say` drops any more without a
// word, and the one in progress is not counted.
constexpr int kMaxQueued = 32;
} // namespace

Speaker::Speaker(Recorder& recorder, QString audioDir, bool play, QObject* parent)
    : QObject(parent), m_recorder(recorder), m_audioDir(std::move(audioDir)), m_play(play),
      m_haveProgram(QFileInfo(QString::fromLatin1(kProgram)).isExecutable())
{
    if (!m_audioDir.isEmpty())
        QDir().mkpath(m_audioDir);
    if (!m_haveProgram && (m_play || !m_audioDir.isEmpty()))
        std::fprintf(stderr, "vantrel-sim: %s not found, the evaluator stays silent\n", kProgram);
    m_limit.setSingleShot(true);
    // Killing the process ends it, and its finished signal then reports a failed utterance and
    // moves the queue on.
    connect(&m_limit, &QTimer::timeout, this, [this] {
        if (m_process)
            m_process->kill();
    });
}

Speaker::~Speaker()
{
    if (m_process) {
        // Disconnected first, so that the kill cannot call `finished` on a half-destroyed object.
        m_process->disconnect(this);
        m_process->kill();
        m_process->waitForFinished(2000);
    }
}

void Speaker::say(int dev, const QString& text)
{
    if (m_audioDir.isEmpty() && !m_play)
        return;
    // Full queue: the utterance is dropped and is not recorded either.
    if (m_queue.size() >= kMaxQueued)
        return;
    Utterance utterance{dev, text, {}};
    if (!m_audioDir.isEmpty()) {
        // The counter grows only when files are written, so with counter 7 and device 3 the files
        // are 0007-dev3.wav and 0007-dev3.txt.
        const QString base =
            QDir(m_audioDir).filePath(QStringLiteral("%1-dev%2").arg(++m_counter, 4, 10, QLatin1Char('0')).arg(dev));
        utterance.file = base + QStringLiteral(".wav");
        QFile sidecar(base + QStringLiteral(".txt"));
        if (sidecar.open(QIODevice::WriteOnly | QIODevice::Truncate))
            sidecar.write(text.toUtf8());
    }
    m_queue.enqueue(std::move(utterance));
    // A running process will call `startNext` when it ends, so only an idle speaker starts at
    // once.
    if (!m_process)
        startNext();
}

void Speaker::startNext()
{
    if (m_queue.isEmpty())
        return;
    m_current = m_queue.dequeue();
    if (!m_haveProgram)
        return finished(false);
    // An argument vector, never a shell; the text goes through standard input so that nothing
    // in it can be taken for an option.
    QStringList arguments{QStringLiteral("-v"), QStringLiteral("cmn")};
    if (!m_current.file.isEmpty())
        arguments << QStringLiteral("-w") << m_current.file;
    arguments << QStringLiteral("--stdin");
    m_process = new QProcess(this);
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->setStandardOutputFile(QProcess::nullDevice());
    connect(m_process, &QProcess::finished, this,
            [this](int code, QProcess::ExitStatus status) { finished(status == QProcess::NormalExit && code == 0); });
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // Only a failed start is handled here, since no process then runs to emit finished.
        if (error == QProcess::FailedToStart)
            finished(false);
    });
    m_process->start(QString::fromLatin1(kProgram), arguments);
    m_process->write(m_current.text.toUtf8());
    // Closing the channel ends espeak-ng's input, so it speaks the text and exits.
    m_process->closeWriteChannel();
    m_limit.start(kUtteranceLimitMs);
}

void Speaker::finished(bool ok)
{
    m_limit.stop();
    if (m_process) {
        m_process->disconnect(this);
        // `deleteLater` is used because this can run inside one of the process's own signals.
        m_process->deleteLater();
        m_process = nullptr;
    }
    nlohmann::json line{{"event", "Speak"}, {"dev", m_current.dev}, {"text", m_current.text.toStdString()}, {"ok", ok}};
    // The file is logged only when the utterance went to the audio folder.
    if (!m_current.file.isEmpty())
        line["file"] = m_current.file.toStdString();
    m_recorder.record(std::move(line));
    startNext();
}
