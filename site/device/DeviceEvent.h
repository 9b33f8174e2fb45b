#pragma once

#include "store/Store.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

// A device change as one instance tells the others (Store::publish): the state as stored and
// what the device says with it, each text under the id its audio is fetched by. The state is
// left out when the whole would be too long for an event; the listener then reads it itself.
struct DeviceEvent
{
    struct Say
    {
        std::string id;
        std::string text;
    };

    int32_t dev = 0;
    std::optional<DeviceState> state;
    std::vector<Say> says;

    // At most Store::kMaxEventBytes: without the state when it does not fit, without the
    // speech too when even that does not (the pages then show the change but do not say it).
    std::string encode() const;
    // Nothing for a text that is not such an event.
    static std::optional<DeviceEvent> decode(const std::string& text);
};
