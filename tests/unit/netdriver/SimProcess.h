#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <sys/types.h>
#include <vector>

// vantrel-sim --headless as a child process on a loopback port, with its record file.
class SimProcess
{
public:
    // port 0: the sim picks a free one. Waits (bounded) for the ready line.
    SimProcess(const std::string& recordFile, int port = 0, const std::vector<std::string>& extra = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    int port() const { return m_port; }
    bool running() const { return m_pid > 0; }
    // SIGKILL: the server vanishes as in a crash or power cut, without closing anything politely.
    void kill();

    // POST to a test hook (/sim/fault, /sim/rate); returns the HTTP status.
    int post(const std::string& path, const nlohmann::json& body);
    std::vector<nlohmann::json> records() const;
    // Records of device methods only (lines with "method").
    std::vector<nlohmann::json> calls() const;
    std::string rawRecord() const;

private:
    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_recordFile;
};
