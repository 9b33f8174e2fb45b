// The floor of the start-up and memory benchmarks: the least a Qt 6 program does to show a login
// dialog and a tray icon after the terminal's one network exchange at start, the device's
// Connect, made through libcurl as the driver makes it (so both sides load the same HTTP library
// and wait for the same server). It stays up until it is killed, as the terminal does.
//   bench_floor_dialog [PORT [DEVID]]   without a port, no exchange
#include <curl/curl.h>

#include <QApplication>
#include <QDialog>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include <cstdio>
#include <string>

namespace {

size_t ignore(char*, size_t size, size_t count, void*)
{
    return size * count;
}

void connectDevice(const char* port, const char* devId)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* curl = curl_easy_init();
    const std::string url = std::string("http://127.0.0.1:") + port + "/API/Evaluator/Connect";
    const std::string body = std::string("{\"dev\":") + devId + "}";
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignore);
    if (curl_easy_perform(curl) != CURLE_OK)
        std::fprintf(stderr, "bench_floor_dialog: Connect failed\n");
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);

    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::darkCyan);
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.setToolTip(QStringLiteral("floor"));
    tray.show();

    // Where the terminal makes it: after the application and the tray, before the dialog.
    if (argc > 1)
        connectDevice(argv[1], argc > 2 ? argv[2] : "1");

    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("用户登录"));
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("登录账号"), &dialog));
    layout->addWidget(new QLineEdit(&dialog));
    auto* password = new QLineEdit(&dialog);
    password->setEchoMode(QLineEdit::Password);
    layout->addWidget(password);
    layout->addWidget(new QPushButton(QStringLiteral("登录"), &dialog));
    dialog.resize(400, 300);
    dialog.show();
    return app.exec();
}
