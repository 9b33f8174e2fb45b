#pragma once

#include "common/MetricsText.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

// The methods of the device protocol that the site serves.
inline constexpr std::array<std::string_view, 10> kDeviceMethods = {
    "Connect", "Login", "Logout", "Appraise", "Pause", "Resume", "Welcome", "Notice", "PairBegin", "PairTerminal"};

// What the devices did, for the operators' figures: each call by its method and its result, and
// each rating stored. Counting is a relaxed atomic addition: it stands on every call's path.
class DeviceMetrics
{
public:
    // code: the reply's code (DeviceProtocol.h); kBusy: the server was too busy or the database away.
    static constexpr int kBusy = -1;
    void called(std::string_view method, int code);
    void ratingStored(bool late);

    uint64_t calls(std::string_view method, int code) const;
    uint64_t ratings(bool late) const;

    // vantrel_device_calls_total{method,result} and vantrel_ratings_stored_total{late}.
    void write(MetricsText& out) const;

private:
    // The codes 0 to kLastCode by number; then "busy", then any other.
    static constexpr int kLastCode = 11;
    static constexpr size_t kResults = kLastCode + 3;
    static constexpr size_t kMethods = kDeviceMethods.size() + 1; // the last: a method the site does not serve
    static size_t methodIndex(std::string_view method);
    static size_t resultIndex(int code);

    std::array<std::array<std::atomic<uint64_t>, kResults>, kMethods> m_calls{};
    std::array<std::atomic<uint64_t>, 2> m_ratings{}; // in time, late
};
