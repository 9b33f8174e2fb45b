/*
 * Hands DeviceService's notifications to the GUI thread. deviceChanged and speak only queue
 * lambdas, and show later runs on this object's thread, where it creates a device's window on
 * first use and applies each state.
 */
#include "CustomerDisplay.h"

#include "EvaluatorWindow.h"
#include "Speaker.h"

#include <QMetaObject>

CustomerDisplay::CustomerDisplay(DeviceService& service, Speaker* speaker, bool windows, QObject* parent)
    : QObject(parent), m_service(service), m_speaker(speaker), m_windows(windows)
{
}

CustomerDisplay::~CustomerDisplay() = default;

void CustomerDisplay::deviceChanged(const DeviceState& state, const std::string& what)
{
    if (!m_windows)
        return;
    // state and what are captured by value because the queued call runs after the caller's
    // references are gone.
    QMetaObject::invokeMethod(
        this, [this, state, what] { show(state, what); }, Qt::QueuedConnection);
}

void CustomerDisplay::speak(int32_t dev, const std::string& text)
{
    if (!m_speaker)
        return;
    const QString utterance = QString::fromStdString(text);
    QMetaObject::invokeMethod(
        m_speaker, [speaker = m_speaker, dev, utterance] { speaker->say(dev, utterance); }, Qt::QueuedConnection);
}

void CustomerDisplay::show(const DeviceState& state, const std::string& what)
{
    // operator[] inserts an empty slot for a new address, so m_open.size() already counts it. The
    // second window lands at (100, 80).
    auto& window = m_open[state.dev];
    if (!window) {
        window = std::make_unique<EvaluatorWindow>(m_service, state.dev);
        // Side by side, so that several devices of one site can be watched at once.
        window->move(40 + 60 * static_cast<int>(m_open.size() - 1), 40 + 40 * static_cast<int>(m_open.size() - 1));
        window->show();
    }
    window->apply(state, what);
}
