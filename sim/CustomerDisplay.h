#pragma once

#include "DeviceService.h"

#include <QObject>
#include <map>
#include <memory>

class EvaluatorWindow;
class Speaker;

// The customer side of every device: hands the server thread's changes to the GUI thread with
// queued invocations, opens one window per device address (unless headless) and passes what
// the device says to the Speaker.
class CustomerDisplay : public QObject, public DeviceObserver
{
    Q_OBJECT
public:
    CustomerDisplay(DeviceService& service, Speaker* speaker, bool windows, QObject* parent = nullptr);
    ~CustomerDisplay() override;

    void deviceChanged(const DeviceState& state, const std::string& what) override;
    void speak(int32_t dev, const std::string& text) override;

private:
    void show(const DeviceState& state, const std::string& what);

    DeviceService& m_service;
    Speaker* m_speaker;
    bool m_windows;
    std::map<int32_t, std::unique_ptr<EvaluatorWindow>> m_open;
};
