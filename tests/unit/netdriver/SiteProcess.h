#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <sys/types.h>
#include <vector>

// What a vantrel-site administrator's command did: its exit status and what it printed.
struct SiteCommandResult
{
    int status = -1;
    std::string output;
};

// How a site is started; the data folder and record file are always the test's own.
// The tests' driver waits this long for a reply: a Login waits for the site's password hash,
// which takes its time on a busy machine. The site's deadline for a call stays below it, as a
// deployment's 4000 ms stand below the driver's 5000.
inline constexpr int kDriverTimeoutMs = 10000;
inline constexpr int kSiteCallDeadlineMs = 9000;

struct SiteStart
{
    int port = 0;            // 0: the site picks a free one
    bool openDevices = true; // admit any device address, registered or not
    // Every device has a connected evaluator page (a stand-in), so actions reach the device.
    bool pagesConnected = true;
    std::vector<std::string> extra;
};

// vantrel-site with the test hooks as a child process on a loopback port, with its record file and
// its structured log (the record file's name + ".log").
class SiteProcess
{
public:
    // Makes `dataDir` from the demo template when it holds no database yet (a folder that has one
    // carries on where the last site stopped), then waits (bounded) for the ready line.
    SiteProcess(const std::string& dataDir, const std::string& recordFile, const SiteStart& start = {});
    ~SiteProcess();
    SiteProcess(const SiteProcess&) = delete;
    SiteProcess& operator=(const SiteProcess&) = delete;

    int port() const { return m_port; }
    // SIGKILL: the server vanishes as in a crash or power cut, without closing anything politely.
    void kill();

    // POST to a test hook (/test/fault, /test/rate, ...); returns the HTTP status (-1: no reply)
    // and puts the reply's body in `reply` when given.
    int post(const std::string& path, const nlohmann::json& body, std::string* reply = nullptr) const;
    std::vector<nlohmann::json> records() const;
    // Records of device calls only (lines with "args").
    std::vector<nlohmann::json> calls() const;
    // Records of one event ("Speak", "Rating", ...).
    std::vector<nlohmann::json> events(const std::string& name) const;
    std::string rawRecord() const;

    // An administrator's command on a data folder, `input` on its standard input (a password
    // goes there, never on the command line), bounded in time.
    static SiteCommandResult command(std::vector<std::string> args, const std::string& dataDir,
                                     const std::string& input = {});
    // The data folder that new folders copy: the demo staff, imported once per test program.
    // A test program adds its own members to it before its first site starts.
    static const std::string& templateFolder();
    // The demo staff and their photos in the source tree (site/demo).
    static std::string demoFolder();

private:
    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_recordFile;
};
