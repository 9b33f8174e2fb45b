#pragma once

#include "net/HttpAnswer.h"

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class DeviceService;

// Faults in front of the device protocol, per method, so that tests see the driver meet a device
// that refuses, answers late, cuts the connection or answers what is not JSON. A faulty call is
// received as any other (it is in the record, its session counts as used) but not carried out,
// unless the fault only holds its reply back. Held-back replies wait on a timer, not on a worker.
class DeviceFaults
{
public:
    DeviceFaults(DeviceService& devices, boost::asio::io_context& io);

    // A fault for the next calls of one method ("*": any). Fields: method, code, text (string or
    // null), delay_ms, drop, garbage, huge (true or a byte count), unsealed (a code's reply without
    // the site's MAC, as a stranger would answer), times. Returns an error text,
    // empty when the fault was accepted; it replaces the method's fault before it.
    std::string add(const nlohmann::json& spec);
    void clear(const std::string& method); // empty: all

    // The device protocol's handler with the faults in front.
    void answer(const HttpRequest& request, const std::string& method, HttpAnswer answer);

private:
    struct Fault
    {
        std::string method;
        std::optional<int32_t> code;
        std::optional<std::string> text;
        int delayMs = 0;
        bool drop = false;
        bool garbage = false;
        bool unsealed = false;
        size_t hugeBytes = 0;
        int times = -1; // -1: until cleared
    };

    std::optional<Fault> take(const std::string& method);

    DeviceService& m_devices;
    boost::asio::io_context& m_io;
    std::mutex m_mutex;
    std::vector<Fault> m_faults;
};
