/*
 * Shows each change on the wrapped pages first, then tells every added watcher.
 */
#include "device/WatchedPages.h"

#include "device/DeviceWatcher.h"

void WatchedPages::show(const DeviceState& state, const std::vector<std::string>& speech)
{
    m_pages.show(state, speech);
    for (DeviceWatcher* watcher : m_watchers)
        watcher->changed(state);
}
