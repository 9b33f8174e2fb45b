#pragma once

#include "device/DevicePages.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <set>

// Stand-ins for connected evaluator pages, in front of the real ones, so that tests that need no
// browser drive a device as before: a device with a stand-in counts as connected, one without
// asks the real pages. What is shown goes to the real pages either way.
class StandInPages : public DevicePages
{
public:
    explicit StandInPages(DevicePages& pages) : m_pages(pages) {}

    void attach(int32_t dev);
    void detach(int32_t dev);
    // Every device counts as connected (on), or none by a stand-in (off).
    void attachAll(bool on);

    bool connected(int32_t dev) override;
    bool knownConnected(int32_t dev) override;
    void show(const DeviceState& state, const std::vector<std::string>& speech) override;

    // {"standIns": [...], "attachAll": bool}
    nlohmann::json stateJson();

private:
    bool standsIn(int32_t dev);

    DevicePages& m_pages;
    std::mutex m_mutex;
    std::set<int32_t> m_standIns;
    bool m_attachAll = false;
};
