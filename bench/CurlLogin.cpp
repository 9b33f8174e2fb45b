// The floor of the login benchmark: the same four exchanges as one login sequence (description
// GET, ClientLogin POST, photo GET, device Login POST), made by the least libcurl loop that can,
// with no XML reading, no JSON library and no picture decoding. The device protocol opens a new
// connection for every call (docs/device-protocol.md), so the device's Login does here too; the
// staff service's and the photo's exchanges ride on kept connections, as the terminal's do.
//   bench_login_curl PORT USER ITERATIONS   (password on the first line of standard input)
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

size_t collect(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::string between(const std::string& text, const std::string& open, const std::string& close)
{
    const auto from = text.find(open);
    if (from == std::string::npos)
        return {};
    const auto to = text.find(close, from + open.size());
    return to == std::string::npos ? std::string() : text.substr(from + open.size(), to - from - open.size());
}

// The JSON string of a text that holds no quote, backslash or control character (the demo data).
std::string plain(const std::string& text)
{
    return "\"" + text + "\"";
}

class Exchange
{
public:
    // freshConnections: a connection of its own for every exchange, closed after the reply.
    explicit Exchange(bool freshConnections = false) : m_curl(curl_easy_init()), m_fresh(freshConnections) {}
    ~Exchange()
    {
        curl_slist_free_all(m_headers);
        curl_easy_cleanup(m_curl);
    }

    std::string get(const std::string& url) { return perform(url, nullptr, {}); }
    std::string post(const std::string& url, const std::string& body, std::initializer_list<const char*> headers)
    {
        return perform(url, &body, headers);
    }

private:
    std::string perform(const std::string& url, const std::string* body, std::initializer_list<const char*> headers)
    {
        std::string reply;
        curl_slist_free_all(m_headers);
        m_headers = nullptr;
        for (const char* h : headers)
            m_headers = curl_slist_append(m_headers, h);
        curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, 5000L);
        curl_easy_setopt(m_curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(m_curl, CURLOPT_FRESH_CONNECT, long(m_fresh));
        curl_easy_setopt(m_curl, CURLOPT_FORBID_REUSE, long(m_fresh));
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &reply);
        if (body) {
            curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE, long(body->size()));
        } else {
            curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
        }
        long status = 0;
        if (curl_easy_perform(m_curl) != CURLE_OK ||
            (curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
            std::fprintf(stderr, "bench_login_curl: %s failed\n", url.c_str());
            std::exit(1);
        }
        return reply;
    }

    CURL* m_curl;
    bool m_fresh;
    curl_slist* m_headers = nullptr;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PORT USER ITERATIONS (password on stdin)\n", argv[0]);
        return 2;
    }
    const std::string base = std::string("http://127.0.0.1:") + argv[1];
    const std::string user = argv[2];
    const int iterations = std::max(1, std::atoi(argv[3]));
    std::string password;
    std::getline(std::cin, password);

    curl_global_init(CURL_GLOBAL_DEFAULT);
    Exchange http;
    Exchange device(true);
    const char* json[] = {"Content-Type: application/json; charset=utf-8", "Expect:"};
    const std::string session = between(device.post(base + "/API/Evaluator/Connect", "{\"dev\":7}", {json[0], json[1]}),
                                        "\"session\":\"", "\"");
    const std::string envelope =
        "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
        "<SOAP-ENV:Body><ClientLogin xmlns=\"http://tempuri.org/\"><DevID>7</DevID><UserID>" +
        user + "</UserID><UserPSW>" + password + "</UserPSW></ClientLogin></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    const std::string login =
        "{\"login\":" + plain(user) + ",\"password\":" + plain(password) + ",\"session\":" + plain(session) + "}";

    std::vector<double> us;
    for (int i = 0; i < iterations; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::string wsdl = http.get(base + "/API/ClientInterface.asmx?WSDL");
        const std::string endpoint = between(wsdl, "soap:address location=\"", "\"");
        const std::string reply = http.post(
            endpoint, envelope,
            {"Content-Type: text/xml; charset=utf-8", "SOAPAction: \"http://tempuri.org/ClientLogin\"", "Expect:"});
        const std::string photo = between(reply, "<st_vPhotoUrl>", "</st_vPhotoUrl>");
        if (endpoint.empty() || photo.empty() || http.get(photo).empty()) {
            std::fprintf(stderr, "bench_login_curl: unexpected reply\n");
            return 1;
        }
        const std::string duty = device.post(base + "/API/Evaluator/Login", login, {json[0], json[1]});
        if (duty.find("\"code\":0") == std::string::npos) {
            std::fprintf(stderr, "bench_login_curl: device Login refused\n");
            return 1;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    const auto at = [&](double q) { return us[std::min(us.size() - 1, std::size_t(q * double(us.size())))]; };
    std::printf("median_us=%.1f p99_us=%.1f min_us=%.1f samples=%zu\n", at(0.5), at(0.99), us.front(), us.size());
    curl_global_cleanup();
    return 0;
}
