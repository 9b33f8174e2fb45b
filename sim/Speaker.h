#pragma once

#include <QObject>
#include <QProcess>
#include <QQueue>
#include <QString>
#include <QTimer>

class Recorder;

// The device's voice: espeak-ng with the Mandarin voice, one utterance after the other. With an
// audio folder each utterance goes to a numbered WAV file there instead of the sound card (and
// its text beside it), so that tests can hear without speakers. Lives on the main thread.
class Speaker : public QObject
{
    Q_OBJECT
public:
    static constexpr const char* kProgram = "/usr/bin/espeak-ng";

    // audioDir empty and play false: silent (headless without an audio folder).
    Speaker(Recorder& recorder, QString audioDir, bool play, QObject* parent = nullptr);
    ~Speaker() override;

public slots:
    void say(int dev, const QString& text);

private:
    struct Utterance
    {
        int dev;
        QString text;
        QString file;
    };
    void startNext();
    void finished(bool ok);

    Recorder& m_recorder;
    QString m_audioDir;
    bool m_play;
    bool m_haveProgram;
    int m_counter = 0;
    QQueue<Utterance> m_queue;
    QProcess* m_process = nullptr;
    Utterance m_current;
    QTimer m_limit;
};
