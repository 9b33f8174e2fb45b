// The terminal's side of the login and action benchmarks, through the real code: the SOAP binding
// with its description fetch, the photo client and the evaluator driver, against vantrel-site.
//   bench_login_sequence login  PORT USER ITERATIONS   (one login sequence per iteration)
//   bench_login_sequence welcome PORT USER ITERATIONS  (one Welcome control call per iteration)
// The password is read from the first line of standard input. Prints one line of figures in
// microseconds: "median_us=… p99_us=… min_us=…".
#include "device/OrvoAppraise.h"
#include "service/ClientInterface.h"
#include "service/HeadPhotoClient.h"

#include "common/AppError.h"

#include <QCoreApplication>
#include <QImage>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void printFigures(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    const auto at = [&](double q) { return us[std::min(us.size() - 1, std::size_t(q * double(us.size())))]; };
    std::printf("median_us=%.1f p99_us=%.1f min_us=%.1f samples=%zu\n", at(0.5), at(0.99), us.front(), us.size());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 5 || (std::strcmp(argv[1], "login") != 0 && std::strcmp(argv[1], "welcome") != 0)) {
        std::fprintf(stderr, "usage: %s login|welcome PORT USER ITERATIONS (password on stdin)\n", argv[0]);
        return 2;
    }
    const bool login = std::strcmp(argv[1], "login") == 0;
    const int port = std::atoi(argv[2]);
    const QString user = QString::fromLocal8Bit(argv[3]);
    const int iterations = std::max(1, std::atoi(argv[4]));
    std::string secret;
    std::getline(std::cin, secret);
    const QString password = QString::fromStdString(secret);
    std::fill(secret.begin(), secret.end(), '\0');

    try {
        RegisterClientInterface();
        auto control = TOrvoAppraise::Create();
        control->SetTimeout(5000);
        if (control->Connect(QStringLiteral("127.0.0.1"), port, 7) != 0)
            throw AppError(QStringLiteral("Connect: ") + LastErrorText(*control));
        HeadPhotoClient photos;
        const QString address =
            QStringLiteral("http://127.0.0.1:%1/API/ClientInterface.asmx?WSDL").arg(QString::number(port));

        if (!login && control->Login(user, password) != 0)
            throw AppError(QStringLiteral("Login: ") + LastErrorText(*control));
        std::vector<double> us;
        us.reserve(std::size_t(iterations));
        for (int i = 0; i < iterations; ++i) {
            const auto start = Clock::now();
            if (login) {
                std::unique_ptr<Staff> staff;
                {
                    std::shared_ptr<ClientInterfaceSoap> service = GetClientInterfaceSoap(true, address);
                    staff = service->ClientLogin(7, user, password);
                }
                if (!staff)
                    throw AppError(QStringLiteral("ClientLogin: no such staff member"));
                if (photos.Fetch(staff->st_vPhotoUrl).isNull())
                    throw AppError(QStringLiteral("photo: no picture"));
                if (control->Login(user, password) != 0)
                    throw AppError(QStringLiteral("Login: ") + LastErrorText(*control));
            } else if (control->Welcome(0) != 0) {
                throw AppError(QStringLiteral("Welcome: ") + LastErrorText(*control));
            }
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        control->Logout();
        printFigures(std::move(us));
    } catch (const AppError& e) {
        std::fprintf(stderr, "bench_login_sequence: %s\n", e.what());
        return 1;
    }
    return 0;
}
