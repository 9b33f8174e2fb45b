#include "Recorder.h"
#include "StaffService.h"

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
struct Options
{
    bool headless = false;
    int port = 60002;
    std::string bind = "127.0.0.1";
    std::string record;
    std::string staff;
};
} // namespace

int main(int argc, char** argv)
{
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vantrel-sim: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--headless")
            opt.headless = true;
        else if (a == "--port")
            opt.port = std::atoi(value().c_str());
        else if (a == "--bind")
            opt.bind = value();
        else if (a == "--record")
            opt.record = value();
        else if (a == "--staff")
            opt.staff = value();
        else {
            std::fprintf(stderr, "vantrel-sim: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    Recorder recorder(opt.record);
    httplib::Server server;
    StaffService staff(opt.staff, recorder);
    staff.registerRoutes(server);
    if (!server.bind_to_port(opt.bind, opt.port)) {
        std::fprintf(stderr, "vantrel-sim: cannot listen on %s:%d\n", opt.bind.c_str(), opt.port);
        return 1;
    }
    std::printf("vantrel-sim: ready on %s:%d\n", opt.bind.c_str(), opt.port);
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
