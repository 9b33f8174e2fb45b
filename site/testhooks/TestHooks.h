#pragma once

#include "net/HttpAnswer.h"
#include "testhooks/DeviceFaults.h"
#include "testhooks/StandInPages.h"

#include <boost/asio/io_context.hpp>

class CallLog;
class Clock;
class DeviceService;
class EvaluatorHub;
class HttpRoutes;
class ManagerPages;
class Store;

// The test hooks, a part of their own that the server has only with --test-hooks: the routes
// under /test/ (faults, ratings pressed without a page, stand-ins for connected pages, the state,
// the clock moved on, the call events flushed, the sessions forgotten, the manager's routes), the
// faults in front of the device protocol and the stand-ins in front of the evaluator pages. The
// routes answer a loopback peer only, never a forwarded request.
class TestHooks
{
public:
    struct Parts
    {
        Store& store;
        Clock& clock;
        DeviceService& devices;
        CallLog& calls;
        EvaluatorHub& hub;
        ManagerPages& manager;
        boost::asio::io_context& io;
    };

    explicit TestHooks(Parts parts);

    // The evaluator pages with the stand-ins in front, for whatever asks whether a device has a
    // page connected.
    DevicePages& pages() { return m_standIns; }
    DeviceFaults& faults() { return m_faults; }

    void addTo(HttpRoutes& routes);
    HttpReply handle(const HttpRequest& request);

private:
    nlohmann::json state();
    HttpReply rate(const nlohmann::json& body);
    HttpReply attach(const nlohmann::json& body, bool on);

    Parts m_parts;
    StandInPages m_standIns;
    DeviceFaults m_faults;
};
