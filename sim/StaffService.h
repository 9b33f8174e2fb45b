#pragma once

#include <string>

namespace httplib {
class Server;
}
class Recorder;

// The staff web service: WSDL description, ClientLogin, and the staff photos.
class StaffService
{
public:
    // staffFile empty: the built-in demo staff list.
    StaffService(const std::string& staffFile, Recorder& recorder);
    void registerRoutes(httplib::Server& server);

private:
    Recorder& m_recorder;
};
