#pragma once

#include "device/DevicePages.h"

#include <vector>

class DeviceWatcher;

// The evaluator pages as the device service reaches them, with watchers that hear of every change
// once the pages have it: the service knows nothing of who watches, nor the pages.
class WatchedPages : public DevicePages
{
public:
    explicit WatchedPages(DevicePages& pages) : m_pages(pages) {}

    // Before the server starts; never removed.
    void add(DeviceWatcher& watcher) { m_watchers.push_back(&watcher); }

    bool connected(int32_t dev) override { return m_pages.connected(dev); }
    bool knownConnected(int32_t dev) override { return m_pages.knownConnected(dev); }
    void show(const DeviceState& state, const std::vector<std::string>& speech) override;

private:
    DevicePages& m_pages;
    std::vector<DeviceWatcher*> m_watchers;
};
