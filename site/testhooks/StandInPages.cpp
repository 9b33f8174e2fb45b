#include "testhooks/StandInPages.h"

void StandInPages::attach(int32_t dev)
{
    std::lock_guard lock(m_mutex);
    m_standIns.insert(dev);
}

void StandInPages::detach(int32_t dev)
{
    std::lock_guard lock(m_mutex);
    m_standIns.erase(dev);
}

void StandInPages::attachAll(bool on)
{
    std::lock_guard lock(m_mutex);
    m_attachAll = on;
    if (!on)
        m_standIns.clear();
}

bool StandInPages::standsIn(int32_t dev)
{
    std::lock_guard lock(m_mutex);
    return m_attachAll || m_standIns.count(dev) > 0;
}

bool StandInPages::connected(int32_t dev)
{
    return standsIn(dev) || m_pages.connected(dev);
}

bool StandInPages::knownConnected(int32_t dev)
{
    return standsIn(dev) || m_pages.knownConnected(dev);
}

void StandInPages::show(const DeviceState& state, const std::vector<std::string>& speech)
{
    m_pages.show(state, speech);
}

nlohmann::json StandInPages::stateJson()
{
    std::lock_guard lock(m_mutex);
    return {{"standIns", m_standIns}, {"attachAll", m_attachAll}};
}
