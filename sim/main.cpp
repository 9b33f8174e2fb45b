/*
 * Runs the reference site server for tests and demos: it reads the command line into Options, then
 * starts a Qt application, a console-only one when headless. It builds the Recorder, the
 * DeviceService with any --fault rules, the Speaker and the CustomerDisplay, and makes the display
 * the devices' observer. The staff service and the device service share one configured httplib
 * server, whose accept loop runs on its own thread while the Qt event loop runs on the main
 * thread. A SIGTERM or SIGINT ends the event loop through a pipe, after which devices, server and
 * thread are shut down in order.
 */
#include "CustomerDisplay.h"
#include "DeviceService.h"
#include "Recorder.h"
#include "Speaker.h"
#include "StaffService.h"

#include <httplib.h>

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Settings from the command line; the defaults are the ones the usage text states.
struct Options
{
    bool headless = false;
    int port = 60002;
    std::string bind = "127.0.0.1";
    std::string record;
    std::string staff;
    std::string audioDir;
    // Raw JSON texts, kept as typed and parsed only once the DeviceService exists.
    std::vector<std::string> faults;
};

const char* const kUsage = R"(usage: vantrel-sim [options]

The reference site server: the staff web service, the staff photos and the communication
server for evaluator devices on one HTTP port, with a customer-side window per device.

  --headless          no windows and no display needed (tests)
  --port N            port to listen on (default 60002; 0 picks a free one)
  --bind ADDR         address to listen on (default 127.0.0.1)
  --record FILE       append one JSON line per request received and per event ("-": stdout)
  --staff FILE        staff list for the staff service (default: built-in demo staff)
  --audio-dir DIR     write what the devices say to WAV files in DIR instead of playing it
  --fault JSON        make a device method fail, as POST /sim/fault does; may be repeated, e.g.
                      --fault '{"method":"Welcome","code":1,"text":"设备忙"}'
  --help              this text
)";

// Read and write ends of a pipe that turns a signal into an event the Qt loop can handle.
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    // The handler only calls write(), which POSIX allows in a signal handler; the quit itself runs
    // later in the event loop when the read end becomes readable.
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char** argv)
{
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as this option's value and advances i past it; a missing value
        // exits with status 2, like the other usage errors.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vantrel-sim: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--headless") {
            opt.headless = true;
        } else if (a == "--port") {
            const std::string text = value();
            char* end = nullptr;
            const long port = std::strtol(text.c_str(), &end, 10);
            // Rejects empty text, trailing characters such as "80x", and numbers outside 0..65535;
            // 0 is accepted and means any free port.
            if (text.empty() || *end || port < 0 || port > 65535) {
                std::fprintf(stderr, "vantrel-sim: bad port %s\n", text.c_str());
                return 2;
            }
            opt.port = static_cast<int>(port);
        } else if (a == "--bind") {
            opt.bind = value();
        } else if (a == "--record") {
            opt.record = value();
        } else if (a == "--staff") {
            opt.staff = value();
        } else if (a == "--audio-dir") {
            opt.audioDir = value();
        } else if (a == "--fault") {
            opt.faults.push_back(value());
        } else {
            std::fprintf(stderr, "vantrel-sim: unknown option %s (see --help)\n", a.c_str());
            return 2;
        }
    }

    // Headless needs no display at all, so no QApplication there.
    std::unique_ptr<QCoreApplication> app;
    if (opt.headless)
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<QApplication>(argc, argv);

    Recorder recorder(opt.record);
    DeviceService devices(recorder);
    for (const std::string& spec : opt.faults) {
        // Parsing without exceptions turns malformed text into a discarded value instead of a
        // throw, so addFault's returned error text is what decides.
        const nlohmann::json parsed = nlohmann::json::parse(spec, nullptr, false);
        const std::string error = devices.addFault(parsed);
        if (!error.empty()) {
            std::fprintf(stderr, "vantrel-sim: bad --fault %s: %s\n", spec.c_str(), error.c_str());
            return 2;
        }
    }
    // The last argument is true only when windows are shown.
    Speaker speaker(recorder, QString::fromStdString(opt.audioDir), !opt.headless);
    CustomerDisplay display(devices, &speaker, !opt.headless);
    // The display hears about device events from here on; the link is removed only after the
    // serving thread has ended.
    devices.setObserver(&display);

    httplib::Server server;
    // Bounded waits on every connection: a client that stops talking cannot hold a worker.
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_keep_alive_timeout(1);
    server.set_payload_max_length(1024 * 1024);
    // A reply's header and body leave in separate writes; without this, a kept-alive connection
    // waits for the client's delayed acknowledgement (40 ms) before each body.
    server.set_tcp_nodelay(true);
    // Faults that hold a reply back occupy a worker each; leave room for the rest of a test.
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    StaffService staff(opt.staff, recorder);
    staff.registerRoutes(server);
    devices.registerRoutes(server);

    // For port 0, bind_to_any_port returns the port it got; a failed bind in either branch leaves
    // a value of 0 or less, which the next check rejects. The message then names the requested
    // port, not the result.
    int port = opt.port;
    if (port == 0)
        port = server.bind_to_any_port(opt.bind);
    else if (!server.bind_to_port(opt.bind, port))
        port = -1;
    if (port <= 0) {
        std::fprintf(stderr, "vantrel-sim: cannot listen on %s:%d\n", opt.bind.c_str(), opt.port);
        return 1;
    }

    // If the pipe cannot be made, no handlers are installed and the signals keep their default
    // action.
    if (pipe(signalPipe) == 0) {
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, app.get());
        QObject::connect(notifier, &QSocketNotifier::activated, app.get(), [] { QCoreApplication::quit(); });
        std::signal(SIGTERM, onSignal);
        std::signal(SIGINT, onSignal);
    }

    // listen_after_bind blocks in the accept loop until stop() is called, so it needs its own
    // thread.
    std::thread serving([&server] { server.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so a stop request right after start would
    // leave it running for ever; report ready only once it does.
    for (int i = 0; i < 1000 && !server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("vantrel-sim: ready on %s:%d\n", opt.bind.c_str(), port);
    std::fflush(stdout);

    // Returns once quit() is called, for instance by the signal notifier.
    const int code = app->exec();
    // Devices are stopped first, then stop() makes listen_after_bind return so that join() can
    // finish; the observer is cleared only after that.
    devices.stop();
    server.stop();
    serving.join();
    devices.setObserver(nullptr);
    return code;
}
