#pragma once

#include <map>
#include <string>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib
class Recorder;

// The staff web service in the shape an ASP.NET .asmx service publishes it:
//   GET  /API/ClientInterface.asmx?WSDL   the WSDL 1.1 description (document/literal)
//   POST /API/ClientInterface.asmx        ClientLogin, SendAction (SOAP 1.1)
//   GET  /photos/<work number>.jpg        the staff photos
// Addresses in the description and the photo addresses name the host the request was sent to.
class StaffService
{
public:
    // For the simulator's --help: what --staff expects.
    static constexpr const char* kStaffFileHelp =
        "  --staff FILE   staff list, one JSON object per line ('#' lines and blank lines skipped):\n"
        "                 {\"login\": \"demo\", \"password\": \"demo123\", \"code\": \"A1024\", \"name\": \"...\",\n"
        "                  \"dept\": \"...\", \"deptCode\": \"...\", \"photo\": \"a1024.jpg\", \"disabled\": false}\n"
        "                 login and password are required; photo is a JPEG file beside the list (without\n"
        "                 one a picture is drawn); a disabled account gets a SOAP fault. Without --staff:\n"
        "                 the demo list (demo / demo123, and the disabled account lisi / lisi123).\n";

    // staffFile empty: the built-in demo staff list. A file that cannot be read or has a bad line
    // ends the program with a message naming the file and the line.
    StaffService(const std::string& staffFile, Recorder& recorder);
    void registerRoutes(httplib::Server& server);

    struct Member
    {
        std::string login;
        std::string password;
        int id = 0;
        std::string code;
        std::string name;
        std::string sex;
        std::string phone;
        std::string info;
        int starLevel = 0;
        std::string orgCode;
        std::string deptCode;
        std::string dept;
        int jobType = 0;
        std::string jobTypeName;
        int sysRole = 0;
        std::string addTime;
        std::string photoFile;
        bool disabled = false;
    };

private:
    void serveDescription(const httplib::Request& req, httplib::Response& res);
    void serveCall(const httplib::Request& req, httplib::Response& res);
    void servePhoto(const httplib::Request& req, httplib::Response& res);

    std::vector<Member> m_staff;
    // JPEG bytes by work number.
    std::map<std::string, std::string> m_photos;
    Recorder& m_recorder;
};
