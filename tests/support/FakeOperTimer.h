#pragma once

#include "device/ServiceActions.h"

// tmrOper without waiting: the test decides when the interval has passed.
class FakeOperTimer : public OperTimer
{
public:
    void start() override
    {
        m_active = true;
        ++starts;
    }
    void stop() override { m_active = false; }
    bool isActive() const override { return m_active; }
    // A single-shot timer is no longer active when it fires.
    void fire()
    {
        m_active = false;
        if (onTimeout)
            onTimeout();
    }

    int starts = 0;

private:
    bool m_active = false;
};
