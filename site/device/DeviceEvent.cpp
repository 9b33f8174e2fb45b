/*
 * Turns a DeviceEvent into JSON text for the other instances and back. encode() writes the type,
 * dev, says and the state through stateJson(), dropping parts until the text fits
 * Store::kMaxEventBytes. decode() checks every member's kind through take() and stateFrom(), and
 * refuses the whole event on any mismatch.
 */
#include "device/DeviceEvent.h"

#include "common/JsonInput.h"
#include "scale/RatingScale.h"

#include <nlohmann/json.hpp>

#include <type_traits>

using nlohmann::json;

namespace {

// Invalid UTF-8 in a device's text is replaced when dumped instead of throwing.
constexpr auto kJsonErrors = json::error_handler_t::replace;

json stateJson(const DeviceState& s)
{
    // No one on duty is sent as null, which stateFrom() reads back as no duty.
    json duty = nullptr;
    if (s.duty) {
        duty = {{"login", s.duty->login},       {"workNo", s.duty->workNo},     {"name", s.duty->name},
                {"deptCode", s.duty->deptCode}, {"deptName", s.duty->deptName}, {"branch", s.duty->branch},
                {"star", s.duty->star}};
    }
    return {{"duty", duty},
            {"paused", s.paused},
            {"screen", s.screen},
            {"notice", s.notice},
            {"noticeUntil", s.noticeUntil},
            {"promptId", s.promptId},
            {"promptScale", s.promptScale},
            {"waitSeconds", s.waitSeconds},
            {"deadline", s.deadline},
            {"lastRating", s.lastRating},
            {"lastRatingScale", s.lastRatingScale},
            {"lastRatingAt", s.lastRatingAt},
            {"updatedAt", s.updatedAt}};
}

// Another instance of this site wrote it, but a field of the wrong kind still ends the reading
// rather than the listener.
template <class T> bool take(const json& object, const char* name, T& into)
{
    const auto it = object.find(name);
    if (it == object.end())
        return false;
    // Booleans are checked on their own, since any other non-string T must be a JSON integer. For
    // example, "star": 4.5 or "star": "4" fails.
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean())
            return false;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string())
            return false;
    } else {
        if (!it->is_number_integer())
            return false;
    }
    into = it->get<T>();
    return true;
}

std::optional<DeviceState> stateFrom(const json& j, int32_t dev)
{
    if (!j.is_object())
        return std::nullopt;
    DeviceState s;
    // The device number comes from the event, because stateJson() does not write it into the
    // state.
    s.dev = dev;
    const auto duty = j.find("duty");
    // "duty" must be present, either as an object with all seven fields or as null. Any other kind
    // fails the state.
    if (duty == j.end())
        return std::nullopt;
    if (duty->is_object()) {
        DutySnapshot d;
        if (!take(*duty, "login", d.login) || !take(*duty, "workNo", d.workNo) || !take(*duty, "name", d.name) ||
            !take(*duty, "deptCode", d.deptCode) || !take(*duty, "deptName", d.deptName) ||
            !take(*duty, "branch", d.branch) || !take(*duty, "star", d.star))
            return std::nullopt;
        s.duty = d;
    } else if (!duty->is_null()) {
        return std::nullopt;
    }
    // Each of these members is required, and a missing one or one of the wrong kind fails the
    // whole state.
    if (!take(j, "paused", s.paused) || !take(j, "screen", s.screen) || !take(j, "notice", s.notice) ||
        !take(j, "promptId", s.promptId) || !take(j, "waitSeconds", s.waitSeconds) ||
        !take(j, "deadline", s.deadline) || !take(j, "lastRating", s.lastRating) ||
        !take(j, "lastRatingAt", s.lastRatingAt) || !take(j, "updatedAt", s.updatedAt))
        return std::nullopt;
    // An instance not yet upgraded sends no notice end: its notices have none; nor scales: its
    // prompts are of the four levels it knows.
    if (j.contains("noticeUntil") && !take(j, "noticeUntil", s.noticeUntil))
        return std::nullopt;
    // The defaults are set first so that an absent scale keeps them.
    s.promptScale = s.lastRatingScale = RatingScale::kStandardLevels;
    if ((j.contains("promptScale") && !take(j, "promptScale", s.promptScale)) ||
        (j.contains("lastRatingScale") && !take(j, "lastRatingScale", s.lastRatingScale)))
        return std::nullopt;
    return s;
}

} // namespace

std::string DeviceEvent::encode() const
{
    json says = json::array();
    for (const Say& say : this->says)
        says.push_back({{"id", say.id}, {"text", say.text}});
    json event = {{"type", "device"}, {"dev", dev}, {"says", says}};
    // Each try removes more: first the state, then the speech.
    if (state) {
        event["state"] = stateJson(*state);
        std::string text = event.dump(-1, ' ', false, kJsonErrors);
        if (text.size() <= Store::kMaxEventBytes)
            return text;
        event.erase("state");
    }
    std::string text = event.dump(-1, ' ', false, kJsonErrors);
    if (text.size() <= Store::kMaxEventBytes)
        return text;
    // says stays as an empty array rather than being erased, because decode() refuses an event
    // without a says array.
    event["says"] = json::array();
    return event.dump(-1, ' ', false, kJsonErrors);
}

std::optional<DeviceEvent> DeviceEvent::decode(const std::string& text)
{
    const json j = JsonInput::parseObject(text);
    if (!j.is_object() || j.value("type", "") != "device")
        return std::nullopt;
    const auto dev = JsonInput::int32Member(j, "dev");
    const auto says = j.find("says");
    // dev must fit an int32 and says must be an array. An empty array is accepted.
    if (!dev || says == j.end() || !says->is_array())
        return std::nullopt;
    DeviceEvent event;
    event.dev = *dev;
    for (const json& say : *says) {
        Say entry;
        // One malformed entry refuses the whole event rather than only that entry.
        if (!say.is_object() || !take(say, "id", entry.id) || !take(say, "text", entry.text))
            return std::nullopt;
        event.says.push_back(std::move(entry));
    }
    // The state is optional. A state that is present but unreadable refuses the event rather than
    // leaving it without a state.
    if (const auto state = j.find("state"); state != j.end()) {
        event.state = stateFrom(*state, *dev);
        if (!event.state)
            return std::nullopt;
    }
    return event;
}
