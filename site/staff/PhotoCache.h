#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// The staff photos as last read from the store, within a bound of bytes: what a photo request
// is answered when the database cannot answer it in time. The store stays the photos' record;
// this copy is only ever a fallback, so a photo changed elsewhere shows as soon as the store
// answers again.
class PhotoCache
{
public:
    explicit PhotoCache(std::size_t maxBytes = 32 * 1024 * 1024) : m_maxBytes(maxBytes) {}

    void put(const std::string& workNo, const std::string& photo);
    void forget(const std::string& workNo);
    std::optional<std::string> find(const std::string& workNo) const;

private:
    const std::size_t m_maxBytes;
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_photos;
    std::deque<std::string> m_order; // oldest first; the first to go when the bound is reached
    std::size_t m_bytes = 0;
};
