/*
 * Keeps a byte-bounded copy of photos under one mutex. put adds or replaces an entry, then evicts
 * from the front of the insertion-order queue until the total fits. forget drops one entry and its
 * place in the queue, and find returns a copy.
 */
#include "staff/PhotoCache.h"

#include <algorithm>

void PhotoCache::put(const std::string& workNo, const std::string& photo)
{
    if (photo.size() > m_maxBytes)
        return;
    std::lock_guard lock(m_mutex);
    if (const auto it = m_photos.find(workNo); it != m_photos.end()) {
        m_bytes -= it->second.size();
        it->second = photo;
        m_bytes += photo.size();
    } else {
        m_photos.emplace(workNo, photo);
        m_order.push_back(workNo);
        m_bytes += photo.size();
    }
    // With a bound of 100, holding A at 60 and then putting B at 50 gives 110, so A goes and 50
    // remains. A replaced photo keeps its first place in the queue.
    while (m_bytes > m_maxBytes && !m_order.empty()) {
        const auto it = m_photos.find(m_order.front());
        if (it != m_photos.end()) {
            m_bytes -= it->second.size();
            m_photos.erase(it);
        }
        m_order.pop_front();
    }
}

void PhotoCache::forget(const std::string& workNo)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_photos.find(workNo);
    if (it == m_photos.end())
        return;
    m_bytes -= it->second.size();
    m_photos.erase(it);
    m_order.erase(std::remove(m_order.begin(), m_order.end(), workNo), m_order.end());
}

std::optional<std::string> PhotoCache::find(const std::string& workNo) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_photos.find(workNo);
    if (it == m_photos.end())
        return std::nullopt;
    return it->second;
}
