/*
 * Runs the evaluator pages' WebSockets: each connection is held in m_pages under its peer id, and
 * once its hello token is accepted it is also listed in m_byDevice under its device; setDevice
 * keeps the two in step under m_mutex. A page must send hello first, within kHelloTimeout; after
 * that it may send ping and rate, and it is sent screen and say messages by show, heard, resync
 * and catchUp. Store calls run outside m_mutex, and the lock is taken again afterwards to check
 * the page is still there. tick, once a second, renews or notes presence, closes pages that never
 * said hello, and rechecks tokens when the store's counter moves.
 */
#include "pages/evaluator/EvaluatorHub.h"

#include "common/Clock.h"
#include "common/JsonInput.h"
#include "common/Log.h"
#include "device/DeviceEvent.h"
#include "device/DeviceService.h"
#include "pages/evaluator/SpeechCache.h"
#include "pairing/Pairing.h"
#include "staff/StaffService.h"
#include "store/Store.h"

#include <algorithm>
#include <vector>

using nlohmann::json;

namespace {

// WebSocket's policy-violation close status, used for protocol errors and for every refusal.
constexpr uint16_t kPolicyClose = 1008;
// The page comes back after its usual back-off and says hello again.
constexpr uint16_t kTryAgainLater = 1013;
// A longer token is treated as malformed and is never hashed or looked up.
constexpr size_t kMaxTokenBytes = 128;
// Invalid UTF-8 in a text is replaced rather than making dump throw.
constexpr auto kJsonErrors = json::error_handler_t::replace;

// Compact output with ensure_ascii off, so non-ASCII names go out as UTF-8.
std::string dump(const json& value)
{
    return value.dump(-1, ' ', false, kJsonErrors);
}

// 8 to 64 characters of letters, digits, '_' or '-'. For example "r_1234567" (9 characters) passes
// and "abc" fails; the unsigned char cast keeps isalnum defined for bytes above 127.
bool validRatingId(const std::string& id)
{
    return id.size() >= 8 && id.size() <= 64 &&
           std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

} // namespace

// The presence window is three heartbeats, so a 5000 ms heartbeat gives 15000 ms. pagesPerToken is
// clamped so that zero or a negative value still allows one connection.
EvaluatorHub::EvaluatorHub(Store& store, DeviceService& devices, SpeechCache& speech, Clock& clock, std::string version,
                           std::chrono::milliseconds heartbeat, int pagesPerToken)
    : m_store(store), m_devices(devices), m_speech(speech), m_clock(clock), m_version(std::move(version)),
      m_heartbeat(heartbeat), m_presence(heartbeat * kHeartbeatsMissed),
      m_pagesPerToken(size_t(std::max(1, pagesPerToken)))
{
}

// The page starts unpaired; openedAt starts the hello timeout that tick enforces.
void EvaluatorHub::opened(const std::shared_ptr<WebSocketPeer>& peer, const HttpRequest& request)
{
    std::lock_guard lock(m_mutex);
    Page page;
    page.peer = peer;
    page.address = request.peer;
    page.tls = request.tls;
    page.openedAt = page.lastSeen = Steady::now();
    m_pages[peer->id()] = std::move(page);
}

void EvaluatorHub::closed(const std::shared_ptr<WebSocketPeer>& peer)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_pages.find(peer->id());
    if (it == m_pages.end())
        return;
    // The device goes into m_left so noteSeen still records that it had a page until this tick.
    if (it->second.dev)
        m_left.insert(*it->second.dev);
    // The page leaves m_byDevice before it is erased, so no multimap entry ever names a missing
    // page.
    setDevice(it->first, it->second, std::nullopt);
    m_pages.erase(it);
}

// Removes only this page's entry, since several pages can share a device. Setting the same device
// again does nothing.
void EvaluatorHub::setDevice(uint64_t id, Page& page, std::optional<int32_t> dev)
{
    if (page.dev == dev)
        return;
    if (page.dev) {
        const auto [first, last] = m_byDevice.equal_range(*page.dev);
        for (auto it = first; it != last; ++it) {
            if (it->second == id) {
                m_byDevice.erase(it);
                break;
            }
        }
    }
    page.dev = dev;
    if (dev)
        m_byDevice.emplace(*dev, id);
}

void EvaluatorHub::received(const std::shared_ptr<WebSocketPeer>& peer, const std::string& text)
{
    // Anything that is not an object with a string "type" closes the connection.
    const json message = JsonInput::parseObject(text);
    const auto type = message.is_object() ? message.find("type") : message.end();
    if (!message.is_object() || type == message.end() || !type->is_string())
        return peer->close(kPolicyClose, "bad message");
    const std::string& kind = type->get_ref<const std::string&>();

    std::optional<int32_t> dev;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_pages.find(peer->id());
        if (it == m_pages.end())
            return;
        // Any valid message, ping included, refreshes lastSeen, which keeps the page counted as
        // present.
        it->second.lastSeen = Steady::now();
        // The device is copied out, so the lock is not held during store work.
        dev = it->second.dev;
    }
    if (kind == "hello") {
        if (dev)
            return peer->close(kPolicyClose, "hello twice");
        // The message is captured by value, because the work may run later on another thread.
        return withStore([this, peer, message] { hello(peer, message); },
                         [peer] { peer->close(kTryAgainLater, "database unavailable"); });
    }
    // Nothing but hello before the token is accepted: an unpaired page learns nothing.
    if (!dev)
        return peer->close(kPolicyClose, "hello first");
    if (kind == "ping")
        return peer->send(R"({"type":"pong"})");
    if (kind == "rate") {
        // The page keeps the rating and sends it again: its id makes sure it is stored once.
        const auto id = message.find("id");
        // Kept so that the retry ack can still name the rating when the store is away; it is empty
        // if the id is missing.
        const std::string ratingId = id != message.end() && id->is_string() ? id->get<std::string>() : "";
        return withStore([this, peer, message, dev] { rate(peer, *dev, message); },
                         [peer, ratingId] {
                             peer->send(dump({{"type", "ack"}, {"id", ratingId}, {"result", "retry"}}));
                         });
    }
    peer->close(kPolicyClose, "unknown message");
}

// Only StoreError is turned into `unavailable`; other exceptions propagate. Without m_storeWork
// the work runs inline, and a false from m_storeWork (queue full) calls `unavailable` at once.
void EvaluatorHub::withStore(std::function<void()> work, std::function<void()> unavailable)
{
    auto guarded = [work = std::move(work), unavailable] {
        try {
            work();
        } catch (const StoreError& e) {
            SiteLog::error("page_message_failed", {{"error", e.what()}});
            unavailable();
        }
    };
    if (!m_storeWork)
        return guarded();
    if (!m_storeWork(std::move(guarded)))
        unavailable();
}

void EvaluatorHub::hello(const std::shared_ptr<WebSocketPeer>& peer, const json& message)
{
    const auto token = message.find("token");
    const bool wellFormed = token != message.end() && token->is_string() &&
                            !token->get_ref<const std::string&>().empty() &&
                            token->get_ref<const std::string&>().size() <= kMaxTokenBytes;
    std::string address;
    bool plain = false;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_pages.find(peer->id());
        if (it == m_pages.end())
            return;
        // A connection counts as plain when it is not TLS and plain pages are not allowed.
        plain = !it->second.tls && !m_allowPlainPages;
        address = it->second.address;
    }
    if (plain) {
        // A token that came over plain HTTP may have been read on the way: it opens nothing here,
        // and it is ended, so that whoever read it cannot bring it back over TLS either.
        SiteLog::warn("page_token_over_plain_http", {{"peer", address}});
        // Only a well-formed token is revoked, and the revocation is logged only when the store
        // reports it took effect.
        if (wellFormed && m_store.revokePageToken(Pairing::secretHash(token->get<std::string>()), m_clock.nowMs()))
            SiteLog::warn("page_token_revoked", {{"peer", address}, {"reason", "sent over plain HTTP"}});
        peer->send(dump({{"type", "unpaired"}, {"reason", "plain"}}));
        return peer->close(kPolicyClose, "TLS only");
    }
    // A malformed token gets the same "unknown" reason as one that is not found.
    if (!wellFormed)
        return refuse(peer, "unknown");
    const std::string hash = Pairing::secretHash(token->get<std::string>());
    const std::optional<PageToken> known = m_store.findPageToken(hash);
    if (!known)
        return refuse(peer, "unknown");
    if (known->revoked)
        return refuse(peer, "revoked");
    const std::optional<Device> device = m_store.findDevice(known->dev);
    if (!device)
        return refuse(peer, "unknown");
    // The page joins its device before the state is read: a change made meanwhile, here or at
    // another instance, is held for it rather than missed.
    std::vector<std::shared_ptr<WebSocketPeer>> replaced;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_pages.find(peer->id());
        if (it == m_pages.end())
            return;
        // tokenHash is stored so that tick can recheck this token later.
        setDevice(it->first, it->second, known->dev);
        it->second.tokenHash = hash;
        // Ids rise with every connection: the device's pages of this token, oldest first.
        std::set<uint64_t> sameToken;
        const auto [first, last] = m_byDevice.equal_range(known->dev);
        for (auto at = first; at != last; ++at)
            if (at->second != peer->id() && m_pages.at(at->second).tokenHash == hash)
                sameToken.insert(at->second);
        // Keeps at most m_pagesPerToken pages of this token, the new one included. For example,
        // with a limit of 2 and older pages 4, 7 and 9, pages 4 and 7 are unpaired and 9 stays.
        // They are closed only after the lock is released.
        while (sameToken.size() + 1 > m_pagesPerToken) {
            const uint64_t oldest = *sameToken.begin();
            sameToken.erase(sameToken.begin());
            Page& old = m_pages.at(oldest);
            replaced.push_back(old.peer);
            setDevice(oldest, old, std::nullopt);
        }
    }
    for (const auto& old : replaced) {
        SiteLog::info("page_replaced", {{"dev", known->dev}, {"peer", old->id()}});
        old->close(kPolicyClose, "replaced by a newer connection");
    }
    // Read outside the lock, because it may go to the store.
    const DeviceState state = m_devices.state(known->dev);
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_pages.find(peer->id());
        // The page may have closed, been replaced or been unpaired while the state was read.
        if (it == m_pages.end() || it->second.dev != known->dev)
            return;
        Page& page = it->second;
        SiteLog::info("page_connected", {{"dev", known->dev}, {"peer", page.address}});
        peer->send(dump({{"type", "hello"},
                         {"version", m_version},
                         {"dev", known->dev},
                         {"name", device->name},
                         {"heartbeatMs", m_heartbeat.count()}}));
        sendScreen(page, state);
        // A change held during the read is sent only if it is newer than the stored state.
        if (page.held && page.held->updatedAt > state.updatedAt)
            sendScreen(page, *page.held);
        page.held.reset();
        // From here on, deliver sends to this page directly instead of holding changes for it.
        page.greeted = true;
        if (!m_instance.empty())
            m_present.insert(known->dev);
    }
    // A failure is only logged; the next tick's renewal records the presence.
    if (!m_instance.empty()) {
        try {
            m_store.addPresence(m_instance, kPresenceLeaseMs, known->dev);
        } catch (const StoreError& e) {
            SiteLog::error("presence_not_stored", {{"dev", known->dev}, {"error", e.what()}});
        }
    }
}

void EvaluatorHub::refuse(const std::shared_ptr<WebSocketPeer>& peer, const std::string& reason)
{
    // The reason reaches the page before the close.
    peer->send(dump({{"type", "unpaired"}, {"reason", reason}}));
    peer->close(kPolicyClose, "not paired");
}

void EvaluatorHub::rate(const std::shared_ptr<WebSocketPeer>& peer, int32_t dev, const json& message)
{
    const auto id = message.find("id");
    // A bad id closes the connection, while a bad rating gets a "refused" ack so the page can drop
    // it.
    if (id == message.end() || !id->is_string() || !validRatingId(id->get_ref<const std::string&>()))
        return peer->close(kPolicyClose, "bad rating id");
    const std::string ratingId = id->get<std::string>();
    const auto rating = JsonInput::int32Member(message, "rating");
    const auto prompt = message.find("prompt");
    // Captures by reference and is used only within this call.
    auto ack = [&](const char* result, const std::string& text = {}) {
        json reply = {{"type", "ack"}, {"id", ratingId}, {"result", result}};
        if (!text.empty())
            reply["text"] = text;
        peer->send(dump(reply));
    };
    // Whether the level is one of the prompt's scale is the device service's to say.
    if (!rating || prompt == message.end() || !prompt->is_number_integer() || prompt->get<int64_t>() <= 0)
        return ack("refused", "bad rating");
    const DeviceService::RateResult result = m_devices.rate(dev, *rating, ratingId, prompt->get<int64_t>());
    if (!result.error.empty())
        return ack("refused", result.error);
    // duplicate is checked before late.
    ack(result.duplicate ? "duplicate" : result.late ? "late" : "stored");
}

json EvaluatorHub::screenMessage(const DeviceState& state) const
{
    const int64_t now = m_clock.nowMs();
    json staff = nullptr;
    // staff stays null when nobody is on duty, and photo is empty when there is no work number.
    if (state.duty) {
        staff = {{"name", state.duty->name},
                 {"workNo", state.duty->workNo},
                 {"dept", state.duty->deptName},
                 {"star", state.duty->star},
                 {"photo", state.duty->workNo.empty() ? "" : StaffService::photoPath(state.duty->workNo)}};
    }
    json prompt = nullptr;
    std::string screen = state.screen;
    if (state.promptId != 0) {
        // The choices are the prompt's scale's, which it keeps while it is open.
        prompt = {{"id", state.promptId},
                  {"scale", RatingScale::stored(state.promptScale).toJson()},
                  {"waitSeconds", state.waitSeconds},
                  {"remainingMs", state.deadline == 0 ? json() : json(std::max<int64_t>(0, state.deadline - now))}};
    } else if (screen == "rating") {
        screen = "idle"; // a prompt that has ended shows no choices
    }
    // The page takes the notice down itself when its time is up, as it ends the countdown.
    const std::string notice = state.noticeAt(now);
    // null when there is no notice or no end time. This value is not clamped.
    const json noticeRemaining = notice.empty() || state.noticeUntil == 0 ? json() : json(state.noticeUntil - now);
    return {{"type", "screen"},
            {"screen", screen},
            {"staff", staff},
            {"prompt", prompt},
            {"notice", notice},
            {"noticeRemainingMs", noticeRemaining},
            {"ageMs", std::max<int64_t>(0, now - state.updatedAt)}};
}

void EvaluatorHub::sendScreen(Page& page, const DeviceState& state)
{
    // Strictly older states are dropped; a state with the same updatedAt is sent again.
    if (state.updatedAt < page.shownAt)
        return;
    page.shownAt = state.updatedAt;
    page.peer->send(dump(screenMessage(state)));
}

void EvaluatorHub::show(const DeviceState& state, const std::vector<std::string>& speech)
{
    Says says;
    // Each text gets a cache id, which forms the audio URL that deliver sends.
    for (const std::string& text : speech)
        says.emplace_back(m_speech.add(text), text);
    deliver(state, says);
    if (m_instance.empty())
        return;
    // Published only when instances share a database, with the same speech ids, so that other
    // instances can serve the audio.
    DeviceEvent event{state.dev, state, {}};
    for (const auto& [id, text] : says)
        event.says.push_back({id, text});
    try {
        m_store.publish(event.encode());
    } catch (const StoreError& e) {
        // The other instances' pages catch up at their next change, or at the listener's resync.
        SiteLog::error("event_not_published", {{"dev", state.dev}, {"error", e.what()}});
    }
}

void EvaluatorHub::deliver(const DeviceState& state, const Says& says)
{
    // Messages are built before the lock is taken.
    std::vector<std::string> messages;
    for (const auto& [id, text] : says)
        messages.push_back(dump({{"type", "say"}, {"text", text}, {"audio", "/evaluator/speech/" + id}}));
    std::lock_guard lock(m_mutex);
    const auto [first, last] = m_byDevice.equal_range(state.dev);
    for (auto it = first; it != last; ++it) {
        Page& page = m_pages.at(it->second);
        // A page still awaiting its hello reply keeps only the newest state and is sent no speech.
        if (!page.greeted) {
            if (!page.held || page.held->updatedAt < state.updatedAt)
                page.held = state;
            continue;
        }
        sendScreen(page, state);
        for (const std::string& message : messages)
            page.peer->send(message);
    }
}

void EvaluatorHub::shareAs(std::string instance)
{
    m_instance = std::move(instance);
}

void EvaluatorHub::heard(const std::string& text)
{
    const std::optional<DeviceEvent> event = DeviceEvent::decode(text);
    // Events that cannot be decoded are ignored.
    if (!event)
        return;
    // Every instance keeps the texts: the page's fetch of the audio goes through the balancer
    // to any of them.
    Says says;
    for (const DeviceEvent::Say& say : event->says) {
        m_speech.keep(say.id, say.text);
        says.emplace_back(say.id, say.text);
    }
    {
        std::lock_guard lock(m_mutex);
        // The speech is kept even if no page here has the device, as the texts may be fetched
        // through this instance.
        if (m_byDevice.count(event->dev) == 0)
            return;
    }
    // An event without a state is answered from the store, outside the lock.
    deliver(event->state ? *event->state : m_store.deviceState(event->dev), says);
}

void EvaluatorHub::resync()
{
    std::set<int32_t> devs;
    {
        std::lock_guard lock(m_mutex);
        // Devices are copied under the lock, and states are read from the store outside it.
        for (const auto& [dev, id] : m_byDevice)
            devs.insert(dev);
    }
    if (devs.empty())
        return;
    for (const DeviceState& state : m_store.deviceStates())
        if (devs.count(state.dev))
            deliver(state, {});
    SiteLog::info("pages_resynced", {{"devices", devs.size()}});
}

void EvaluatorHub::catchUp()
{
    std::set<int32_t> devs;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [dev, id] : m_byDevice)
            devs.insert(dev);
    }
    if (devs.empty())
        return;
    for (const DeviceState& state : m_store.deviceStates()) {
        if (!devs.count(state.dev))
            continue;
        std::lock_guard lock(m_mutex);
        const auto [first, last] = m_byDevice.equal_range(state.dev);
        for (auto it = first; it != last; ++it) {
            Page& page = m_pages.at(it->second);
            // Only greeted pages that are behind the stored state are sent it; pages that are
            // still held are left alone.
            if (page.greeted && page.shownAt < state.updatedAt)
                sendScreen(page, state);
        }
    }
}

std::vector<int32_t> EvaluatorHub::pagesHere()
{
    std::vector<int32_t> here;
    std::lock_guard lock(m_mutex);
    const auto fresh = Steady::now() - m_presence;
    // m_byDevice is sorted by device, so checking back() removes duplicates and the result comes
    // out ascending, as std::includes in noteSeen needs.
    for (const auto& [dev, id] : m_byDevice)
        if ((here.empty() || here.back() != dev) && m_pages.at(id).lastSeen >= fresh)
            here.push_back(dev);
    return here;
}

void EvaluatorHub::noteSeen()
{
    const Steady::time_point now = Steady::now();
    const std::vector<int32_t> here = pagesHere();
    std::set<int32_t> seen;
    {
        std::lock_guard lock(m_mutex);
        // Taking m_left also empties it for the next tick.
        seen.swap(m_left); // a page that went since the last tick was there until then
    }
    // True when a device is here now that was not here at the last tick. For example, going from
    // {3,5} to {3,5,8} is a newcomer, so 3, 5 and 8 are noted at once instead of waiting
    // kSeenNoteEvery.
    const bool newcomer = !std::includes(m_seenNoted.begin(), m_seenNoted.end(), here.begin(), here.end());
    if (newcomer || now - m_seenNotedAt >= kSeenNoteEvery) {
        seen.insert(here.begin(), here.end());
        m_seenNotedAt = now;
    }
    m_seenNoted = here;
    if (seen.empty())
        return;
    try {
        m_store.notePagesSeen(std::vector<int32_t>(seen.begin(), seen.end()));
    } catch (const StoreError& e) {
        SiteLog::error("pages_seen_not_noted", {{"error", e.what()}});
    }
}

void EvaluatorHub::renewPresence()
{
    const std::vector<int32_t> here = pagesHere();
    try {
        // The store answers with the devices present at any instance, and m_present is replaced by
        // them. On failure the old set stays.
        const std::vector<int32_t> present = m_store.renewPresence(m_instance, kPresenceLeaseMs, here);
        std::lock_guard lock(m_mutex);
        m_present = std::set<int32_t>(present.begin(), present.end());
    } catch (const StoreError& e) {
        SiteLog::error("presence_not_renewed", {{"error", e.what()}});
    }
}

void EvaluatorHub::leave()
{
    if (m_instance.empty())
        return;
    try {
        m_store.leavePresence(m_instance);
    } catch (const StoreError& e) {
        SiteLog::error("presence_not_left", {{"error", e.what()}});
    }
}

// Needs no store access: either the last renewal saw the device, or a page here was heard from
// within the presence window.
bool EvaluatorHub::knownConnected(int32_t dev)
{
    std::lock_guard lock(m_mutex);
    if (m_present.count(dev))
        return true;
    const auto fresh = Steady::now() - m_presence;
    const auto [first, last] = m_byDevice.equal_range(dev);
    return std::any_of(first, last, [&](const auto& entry) { return m_pages.at(entry.second).lastSeen >= fresh; });
}

bool EvaluatorHub::connected(int32_t dev)
{
    if (knownConnected(dev))
        return true;
    if (m_instance.empty())
        return false;
    // Not known to be anywhere as of the last renewal: a page may have connected elsewhere since.
    try {
        // A store error counts as not connected.
        return m_store.pagePresent(dev);
    } catch (const StoreError& e) {
        SiteLog::error("presence_not_read", {{"dev", dev}, {"error", e.what()}});
        return false;
    }
}

void EvaluatorHub::unpair(int32_t dev, const std::string& reason)
{
    std::vector<std::shared_ptr<WebSocketPeer>> peers;
    {
        std::lock_guard lock(m_mutex);
        const auto [first, last] = m_byDevice.equal_range(dev);
        for (auto it = first; it != last; ++it)
            peers.push_back(m_pages.at(it->second).peer);
        // All of the device's entries are removed at once, so dev is reset directly instead of
        // through setDevice.
        m_byDevice.erase(first, last);
        for (const auto& peer : peers)
            m_pages.at(peer->id()).dev.reset();
    }
    for (const auto& peer : peers)
        refuse(peer, reason);
    if (!peers.empty())
        SiteLog::info("pages_unpaired", {{"dev", dev}, {"count", peers.size()}, {"reason", reason}});
}

void EvaluatorHub::tick()
{
    if (!m_instance.empty())
        renewPresence();
    else
        noteSeen();
    std::vector<std::pair<std::shared_ptr<WebSocketPeer>, std::string>> paired;
    std::vector<std::shared_ptr<WebSocketPeer>> silent;
    // Read each tick; m_changeCounter starts at -1, so the first tick always counts as a change.
    const int64_t counter = m_store.tokenCounter();
    bool changedOutside = false;
    {
        std::lock_guard lock(m_mutex);
        const auto now = Steady::now();
        for (auto& [id, page] : m_pages) {
            // Pages with no device include pages unpaired by unpair or replaced, so these are
            // closed too once kHelloTimeout has passed since they opened.
            if (!page.dev && now - page.openedAt > kHelloTimeout)
                silent.push_back(page.peer);
            else if (page.dev && counter != m_changeCounter)
                paired.emplace_back(page.peer, page.tokenHash);
        }
        // The first tick has nothing to compare with: a command in the server's first second may
        // have changed what a page greeted before it was shown, so it counts as a change.
        changedOutside = counter != m_changeCounter;
        m_changeCounter = counter;
    }
    // A command beside the server (a member disabled, off duty at once) changed what the pages
    // show: each is sent its device's state as stored, unless it has it already.
    if (changedOutside)
        catchUp();
    for (const auto& peer : silent)
        peer->close(kPolicyClose, "no hello");
    for (const auto& [peer, hash] : paired) {
        // Each paired page's token is looked up outside the lock; a revoked token or a token that
        // is gone unpairs the page.
        const std::optional<PageToken> token = m_store.findPageToken(hash);
        if (token && !token->revoked)
            continue;
        {
            std::lock_guard lock(m_mutex);
            if (const auto it = m_pages.find(peer->id()); it != m_pages.end())
                setDevice(it->first, it->second, std::nullopt);
        }
        refuse(peer, token ? "revoked" : "unknown");
    }
}

json EvaluatorHub::stateJson()
{
    std::lock_guard lock(m_mutex);
    json pages = json::array();
    const auto fresh = Steady::now() - m_presence;
    for (const auto& [id, page] : m_pages)
        pages.push_back({{"id", id},
                         {"dev", page.dev ? json(*page.dev) : json()},
                         {"fresh", page.lastSeen >= fresh},
                         {"peer", page.address}});
    // fresh uses the same presence window as pagesHere.
    return {{"pages", pages}, {"instance", m_instance}, {"present", m_present}};
}

EvaluatorHub::Count EvaluatorHub::pageCount()
{
    std::lock_guard lock(m_mutex);
    // paired counts m_byDevice entries, so it equals the number of pages that have a device.
    return {m_pages.size(), m_byDevice.size()};
}
