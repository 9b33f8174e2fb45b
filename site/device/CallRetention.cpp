/*
 * Purges call events older than m_days days, at most once an hour. With 30 days, the cut is now
 * minus 2,592,000,000 ms, and the first sweep purges because m_lastPurge starts at 0.
 */
#include "device/CallRetention.h"

#include "common/Clock.h"
#include "common/Log.h"
#include "store/Store.h"

void CallRetention::sweep()
{
    const int64_t now = m_clock.nowMs();
    if (m_days <= 0 || now - m_lastPurge <= kEveryMs)
        return;
    m_lastPurge = now;
    const int64_t purged = m_store.purgeCallEvents(now - int64_t(m_days) * 86400 * 1000);
    if (purged > 0)
        SiteLog::info("call_events_purged", {{"count", purged}});
}
