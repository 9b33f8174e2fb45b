#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib
class Recorder;

// What one evaluator device is doing, as the customer would see it.
struct DeviceState
{
    enum class Screen
    {
        Idle,
        Welcome,
        Rating,
        Paused,
        Thanks
    };

    int32_t dev = 0;
    bool connected = false;
    std::string staff; // login name of the staff member on duty; empty: nobody
    bool paused = false;
    Screen screen = Screen::Idle;
    std::string notice;      // the last notice shown (display modes 0 and 2)
    int32_t waitSeconds = 0; // the rating prompt's time, 0: no limit
    std::chrono::steady_clock::time_point waitUntil;
    int lastRating = 0;
};

// Receives every change of a device, on the server thread that made it. Implementations hand
// the work on to their own thread and return at once.
class DeviceObserver
{
public:
    virtual ~DeviceObserver() = default;
    // what: the method name ("Welcome", ...) or the event ("Rating", "RatingTimeout").
    virtual void deviceChanged(const DeviceState& state, const std::string& what) = 0;
    virtual void speak(int32_t dev, const std::string& text) = 0;
};

// The communication server's device side: sessions per device address, the devices' state,
// and fault injection for tests. Thread-safe; httplib calls it from its worker threads.
class DeviceService
{
public:
    explicit DeviceService(Recorder& recorder);
    ~DeviceService();
    DeviceService(const DeviceService&) = delete;
    DeviceService& operator=(const DeviceService&) = delete;

    // Set before the server starts.
    void setObserver(DeviceObserver* observer) { m_observer = observer; }
    // The device protocol under /API/Evaluator/, and the loopback-only test hooks under /sim/.
    void registerRoutes(httplib::Server& server);

    // A fault for the next calls of one method ("*": any). Fields: method, code, text (string or
    // null), delay_ms, drop, garbage, huge (true or a byte count), times. Returns an error text,
    // empty when the fault was accepted.
    std::string addFault(const nlohmann::json& spec);
    void clearFaults(const std::string& method); // empty: all

    // The customer pressing rating 1 (非常满意) to 4 (不满意). Returns an error text, empty on success.
    std::string rate(int32_t dev, int rating);
    // The prompt's countdown ran out on the customer's screen.
    void ratingTimedOut(int32_t dev);
    static const char* ratingName(int rating);

    nlohmann::json stateJson() const;
    // Releases replies held back by a delay so that the server can stop.
    void stop();

private:
    struct Fault
    {
        std::string method;
        std::optional<int32_t> code;
        std::optional<std::string> text;
        int delayMs = 0;
        bool drop = false;
        bool garbage = false;
        size_t hugeBytes = 0;
        int times = -1; // -1: until cleared
    };
    struct Result
    {
        int32_t code = 0;
        std::optional<std::string> text;
        nlohmann::json extra = nlohmann::json::object();
    };
    struct Change
    {
        DeviceState state;
        std::string what;
        std::vector<std::string> speech;
    };

    void handleMethod(const httplib::Request& request, httplib::Response& response);
    Result execute(const std::string& method, const nlohmann::json& args, Change& change);
    std::optional<Fault> takeFault(const std::string& method);
    bool waitOrStop(int delayMs);
    void publish(const Change& change);
    std::string newSession();

    Recorder& m_recorder;
    DeviceObserver* m_observer = nullptr;

    mutable std::mutex m_mutex;
    std::map<std::string, int32_t> m_sessions; // session id -> device address
    std::map<int32_t, DeviceState> m_devices;
    std::vector<Fault> m_faults;

    std::mutex m_stopMutex;
    std::condition_variable m_stopCondition;
    bool m_stopping = false;
};
