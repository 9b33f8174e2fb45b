// The pages' TLS listener over loopback, set up as the site sets it up: a TLS HttpServer with the
// site's filter beside a plain one with the redirect, on one io_context. Against Beast's own TLS
// client and raw sockets: HTTPS and WSS served, marked secure and with HSTS, only the pages' paths
// on the TLS port, the suites it accepts, the plain port's redirects and what it keeps, plain HTTP
// and a stalled handshake on the TLS port, and the certificate and key files that cannot be used.
// The certificates are made here with OpenSSL.
#include "net/HttpServer.h"
#include "net/TlsCertificate.h"
#include "net/TlsContext.h"
#include "server/SiteRoutes.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// A temporary folder with a self-signed certificate for localhost and 127.0.0.1 and its key,
// a second key that belongs to nothing, and the first key under a passphrase.
class TestCertificate
{
public:
    // Makes a P-256 key and self-signs a certificate with it, valid from a minute ago for a day.
    // The certificate carries CA:TRUE, so a client can trust it as its own authority, and subject
    // alt names that the host-name check matches. It then writes the PEM files and keeps the
    // certificate's PEM text in memory.
    TestCertificate()
    {
        char pattern[] = "/tmp/vantrel-tls-XXXXXX";
        m_dir = mkdtemp(pattern);
        EVP_PKEY* key = EVP_EC_gen("P-256");
        // A second, independent key that no certificate belongs to, used for the mismatched-key
        // case.
        EVP_PKEY* other = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // notBefore is set 60 seconds in the past, so a small clock difference doesn't make the
        // certificate not yet valid.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        // Issuer equals subject, and the certificate is signed below with its own key, so it is
        // self-signed.
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        // The certificate serves as both subject and issuer in the extension context.
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                         std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}}) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            X509_add_ext(cert, extension, -1);
            // X509_add_ext stores a copy, so each extension made here is freed in the same round.
            X509_EXTENSION_free(extension);
        }
        X509_sign(cert, key, EVP_sha256());

        write(certFile(), [&](FILE* f) { PEM_write_X509(f, cert); });
        write(keyFile(), [&](FILE* f) { PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
        write(otherKeyFile(), [&](FILE* f) { PEM_write_PrivateKey(f, other, nullptr, nullptr, 0, nullptr, nullptr); });
        // Only the locked key uses a passphrase. TlsContext::load must refuse that file rather
        // than ask for the phrase.
        char phrase[] = "test-passphrase";
        write(lockedKeyFile(),
              [&](FILE* f) { PEM_write_PrivateKey(f, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, phrase); });
        // Writes the certificate into a memory BIO to keep the same PEM text the file holds, so
        // tests can compare a loaded certificate's pem() with it byte for byte.
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        m_certPem.assign(data, size_t(size));
        BIO_free(bio);
        // Only the files and m_certPem outlive the constructor.
        X509_free(cert);
        EVP_PKEY_free(key);
        EVP_PKEY_free(other);
    }
    // Removes the folder and everything in it, including the files tests add there, such as
    // both.pem and garbage.pem.
    ~TestCertificate() { std::filesystem::remove_all(m_dir); }

    std::string certFile() const { return m_dir + "/cert.pem"; }
    std::string keyFile() const { return m_dir + "/key.pem"; }
    std::string otherKeyFile() const { return m_dir + "/other-key.pem"; }
    std::string lockedKeyFile() const { return m_dir + "/locked-key.pem"; }
    std::string dir() const { return m_dir; }
    const std::string& certPem() const { return m_certPem; }

private:
    template <typename F> static void write(const std::string& path, F&& f)
    {
        FILE* file = std::fopen(path.c_str(), "w");
        f(file);
        std::fclose(file);
    }

    std::string m_dir;
    std::string m_certPem;
};

// Every read of the test's clients gives up after two seconds.
void boundReads(int fd)
{
    timeval limit{2, 0};
    // SO_RCVTIMEO makes a blocking read fail after the limit, so a server that never answers can't
    // hang the test run.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// What a client offers: its highest version and its TLS 1.2 suites (0 and nullptr: OpenSSL's own).
struct Offer
{
    int maxVersion = 0;
    const char* tls12Ciphers = nullptr;
};

// A TLS client that trusts the test certificate alone and checks the host name.
class TlsClient
{
public:
    // Connects and handshakes inside the constructor. The error-code overload keeps a handshake
    // failure in m_error instead of throwing, so a test can expect a refusal.
    TlsClient(int port, const std::string& certPem, Offer offer = {})
        : m_context(ssl::context::tls_client), m_stream(m_io, m_context)
    {
        m_context.add_certificate_authority(net::buffer(certPem));
        m_context.set_verify_mode(ssl::verify_peer);
        // Checks the server's certificate names against localhost, which its subject alt name
        // covers, even though the connection goes to the IPv4 loopback address.
        m_stream.set_verify_callback(ssl::host_name_verification("localhost"));
        // These limits go on this connection's SSL object, after the context is set up and before
        // the handshake, so they shape what the ClientHello offers.
        if (offer.maxVersion)
            SSL_set_max_proto_version(m_stream.native_handle(), offer.maxVersion);
        if (offer.tls12Ciphers)
            SSL_set_cipher_list(m_stream.native_handle(), offer.tls12Ciphers);
        beast::get_lowest_layer(m_stream).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), uint16_t(port)));
        boundReads(beast::get_lowest_layer(m_stream).native_handle());
        m_stream.handshake(ssl::stream_base::client, m_error);
    }
    const beast::error_code& handshakeError() const { return m_error; }
    std::string version() { return SSL_get_version(m_stream.native_handle()); }

    // One request per call on the same TLS stream. m_buffer keeps any bytes read past a reply for
    // the next call, so repeated calls reuse one keep-alive connection.
    http::response<http::string_body> get(const std::string& target)
    {
        http::request<http::string_body> request(http::verb::get, target, 11);
        request.set(http::field::host, "localhost");
        http::write(m_stream, request);
        http::response<http::string_body> response;
        http::read(m_stream, m_buffer, response);
        return response;
    }

private:
    // Declared before m_context and m_stream, and members are built in declaration order, so the
    // stream is constructed from an existing io_context and context.
    net::io_context m_io;
    ssl::context m_context;
    ssl::stream<tcp::socket> m_stream;
    beast::flat_buffer m_buffer;
    beast::error_code m_error;
};

// A blocking raw socket: the exact bytes a plain or a stalling client sends.
class RawClient
{
public:
    // Connects without TLS. A failed connect is only recorded for connected(), so callers must
    // check it.
    explicit RawClient(int port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { close(m_fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_connected; }
    bool send(const std::string& bytes)
    {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process. A short write also counts as failure.
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // Everything until the server closes, or what came when `limit` is up (closed() says which).
    std::string readToEnd(std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!m_closed) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            // Each wait uses only the time left, so the whole call stays within limit. The loop
            // stops when time is up or poll reports nothing before the deadline.
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
                break;
            char chunk[4096];
            const ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
            // recv returns 0 on an orderly close. An error is also treated as closed, which ends
            // further reads.
            if (n <= 0)
                m_closed = true;
            else
                m_buffer.append(chunk, size_t(n));
        }
        // m_buffer grows across calls, so a second call returns the earlier bytes as well.
        return m_buffer;
    }
    bool closed() const { return m_closed; }

private:
    int m_fd = -1;
    bool m_connected = false;
    bool m_closed = false;
    std::string m_buffer;
};

// Echoes, and says whether its WebSocket came over TLS.
class EchoHandler : public WebSocketHandler
{
public:
    void opened(const std::shared_ptr<WebSocketPeer>& peer, const HttpRequest& request) override
    {
        // The first message after the upgrade tells the client whether the upgrade request arrived
        // marked as TLS.
        peer->send(request.tls ? "secure" : "plain");
    }
    void received(const std::shared_ptr<WebSocketPeer>& peer, const std::string& text) override { peer->send(text); }
    void closed(const std::shared_ptr<WebSocketPeer>&) override {}
};

class TlsTest : public testing::Test
{
protected:
    // Builds both servers on one io_context and worker pool. The TLS server gets tlsOnly routes
    // and a 2 s handshake deadline, and the plain one redirects pages to the TLS server's port.
    // Both listen on port 0 so the system picks a free port, read back with port(). The TLS server
    // must listen first because the plain one is built with its port.
    void SetUp() override
    {
        std::string error;
        const auto context = TlsContext::load(m_cert.certFile(), m_cert.keyFile(), error);
        ASSERT_TRUE(context) << error;
        // Every route answers with its path and whether the request came over TLS, so tests can
        // see which requests reached it and how.
        auto site = [](const HttpRequest& request) {
            return HttpReply::text(200, request.path + " secure=" + (request.tls ? "1" : "0"));
        };
        HttpLimits limits;
        limits.handshakeDeadline = 2000ms;
        m_tls = std::make_unique<HttpServer>(m_io, m_workers, SiteRoutes::tlsOnly(site), limits);
        m_tls->setTls(context);
        m_tls->addWebSocket("/evaluator/ws", m_echo);
        ASSERT_TRUE(m_tls->listen("127.0.0.1", 0, error)) << error;
        m_plain = std::make_unique<HttpServer>(m_io, m_workers, SiteRoutes::redirectingPages(site, m_tls->port()),
                                               HttpLimits{});
        m_plain->addWebSocket("/evaluator/ws", m_echo);
        ASSERT_TRUE(m_plain->listen("127.0.0.1", 0, error)) << error;
        // A single thread runs the io_context that both listeners share.
        m_thread = std::thread([this] { m_io.run(); });
    }
    // Stops both listeners, then the io_context and its thread, and joins the worker pool last.
    void TearDown() override
    {
        if (m_tls)
            m_tls->stop();
        if (m_plain)
            m_plain->stop();
        m_io.stop();
        if (m_thread.joinable())
            m_thread.join();
        m_workers.join();
    }

    TestCertificate m_cert;
    EchoHandler m_echo;
    net::thread_pool m_workers{2};
    net::io_context m_io;
    // Members are destroyed in reverse order, so the servers go before m_echo, which they were
    // given, and before the certificate folder is removed.
    std::unique_ptr<HttpServer> m_tls;
    std::unique_ptr<HttpServer> m_plain;
    std::thread m_thread;
};

TEST_F(TlsTest, TheTlsPortServesThePagesAloneAndMarksThemSecure)
{
    TlsClient client(m_tls->port(), m_cert.certPem());
    ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();
    // The admin, evaluator, health and photo paths are served. The device protocol, the staff
    // service, the test path and a near miss such as /administrator all give 404 on this port.
    const struct
    {
        const char* target;
        unsigned status;
    } cases[] = {
        {"/admin/", 200},
        {"/admin", 200},
        {"/evaluator/app.js", 200},
        {"/healthz", 200},
        {"/API/ClientInterface.asmx?WSDL", 404},
        {"/API/Evaluator/Connect", 404},
        {"/photos/A1024.jpg", 200},
        {"/test/state", 404},
        {"/administrator", 404},
    };
    // One connection for all of them: keep-alive holds over TLS too.
    for (const auto& c : cases) {
        const auto response = client.get(c.target);
        EXPECT_EQ(response.result_int(), c.status) << c.target;
        // Every reply, a refusal too: a browser learns it from whatever it asked first.
        EXPECT_EQ(response[http::field::strict_transport_security], "max-age=31536000") << c.target;
        // Only served paths reach the site function, whose body reports secure=1.
        if (c.status == 200) {
            EXPECT_NE(response.body().find(" secure=1"), std::string::npos) << c.target << ": " << response.body();
        }
    }
}

TEST_F(TlsTest, ThePlainPortSendsThePagesToTheTlsPortAndKeepsTheRest)
{
    const std::string tls = std::to_string(m_tls->port());
    // Pages on the plain port get a 308 to the same target on the TLS port, so a POST keeps its
    // method. The host comes from Host without its port, or from the local address when Host is
    // absent or is no host name. Pairing is refused, while the evaluator page, CA certificate,
    // device and terminal paths are answered here directly.
    const struct
    {
        const char* what;
        std::string request;
        std::string status;
        std::string location; // empty: none
        std::string body;     // what the reply's body holds
    } cases[] = {
        {"the host without its port, the target as it was",
         "GET /admin/reports?day=2026-12-01 HTTP/1.1\r\nHost: site.example:60002\r\n\r\n", "308",
         "https://site.example:" + tls + "/admin/reports?day=2026-12-01", ""},
        {"a form's POST keeps its method", "POST /admin/login HTTP/1.1\r\nHost: 10.1.2.3\r\nContent-Length: 0\r\n\r\n",
         "308", "https://10.1.2.3:" + tls + "/admin/login", ""},
        {"an IPv6 host", "GET /admin/ HTTP/1.1\r\nHost: [fd00::5]:60002\r\n\r\n", "308",
         "https://[fd00::5]:" + tls + "/admin/", ""},
        {"no Host: the address it came to", "GET /admin HTTP/1.0\r\n\r\n", "308", "https://127.0.0.1:" + tls + "/admin",
         ""},
        {"a Host that is no host name", "GET /admin/ HTTP/1.1\r\nHost: evil.example/x@y\r\n\r\n", "308",
         "https://127.0.0.1:" + tls + "/admin/", ""},
        {"a pairing address opens on https", "GET /evaluator/?pair=ABCD-EFGH HTTP/1.1\r\nHost: h:60002\r\n\r\n", "308",
         "https://h:" + tls + "/evaluator/?pair=ABCD-EFGH", ""},
        {"the pairing code's name in any case", "GET /evaluator?Pair=X HTTP/1.1\r\nHost: h\r\n\r\n", "308",
         "https://h:" + tls + "/evaluator?Pair=X", ""},
        {"no pairing over plain HTTP",
         "POST /evaluator/pair HTTP/1.1\r\nHost: h\r\nContent-Length: 14\r\n\r\n{\"code\":\"ABC\"}", "403", "",
         "HTTPS"},
        {"the page learns its https address", "GET /evaluator/https HTTP/1.1\r\nHost: h:60002\r\n\r\n", "200", "",
         "{\"url\":\"https://h:" + tls + "/evaluator/\"}"},
        {"the evaluator page stays, for tablets paired over http", "GET /evaluator/ HTTP/1.1\r\nHost: h\r\n\r\n", "200",
         "", "secure=0"},
        {"the CA certificate stays", "GET /evaluator/ca.crt HTTP/1.1\r\nHost: h\r\n\r\n", "200", "", "secure=0"},
        {"the terminal's staff service stays", "GET /API/ClientInterface.asmx?WSDL HTTP/1.1\r\nHost: h\r\n\r\n", "200",
         "", "secure=0"},
        {"the device protocol stays", "POST /API/Evaluator/Connect HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}",
         "200", "", "secure=0"},
        {"the terminal's photos stay", "GET /photos/A1024.jpg HTTP/1.1\r\nHost: h\r\n\r\n", "200", "", "secure=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(m_plain->port());
        // The server closes after its answer, so the whole of it is there once the socket ends.
        std::string request = c.request;
        // Inserted right after the request line, so the header precedes each case's own headers.
        request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
        ASSERT_TRUE(client.send(request));
        const std::string reply = client.readToEnd(5000ms);
        EXPECT_TRUE(client.closed());
        // "HTTP/1.1" is 8 characters, so characters 8 to 11 are the space and the three-digit
        // status.
        EXPECT_EQ(reply.substr(8, 4), " " + c.status) << reply;
        const size_t at = reply.find("Location: ");
        // The value runs from after "Location: ", which is 10 characters, to the end of that
        // header line.
        const std::string location =
            at == std::string::npos ? "" : reply.substr(at + 10, reply.find("\r\n", at) - at - 10);
        EXPECT_EQ(location, c.location);
        // The search starts at the blank line, so the expected text must be in the body. An empty
        // expected body matches whenever the reply has a blank line.
        EXPECT_NE(reply.find(c.body, reply.find("\r\n\r\n")), std::string::npos) << reply;
        // Over plain HTTP the header means nothing, and a browser is to ignore it (RFC 6797).
        EXPECT_EQ(reply.find("Strict-Transport-Security"), std::string::npos) << reply;
    }
}

TEST_F(TlsTest, OnlyForwardSecretAeadSuitesAndTls13AreAccepted)
{
    const struct
    {
        const char* what;
        Offer offer;
        const char* version; // nullptr: the handshake fails
    } cases[] = {
        {"RSA key exchange", {TLS1_2_VERSION, "AES128-SHA:AES256-GCM-SHA384"}, nullptr},
        {"CBC with SHA-1", {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA"}, nullptr},
        {"CBC with SHA-256", {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384"}, nullptr},
        {"TLS 1.2 with ECDHE and GCM", {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256"}, "TLSv1.2"},
        {"TLS 1.2 with ECDHE and ChaCha20", {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305"}, "TLSv1.2"},
        {"what a client offers by default: TLS 1.3", {}, "TLSv1.3"},
    };
    // Each case opens a fresh connection. A refused offer shows as a handshake error, and an
    // accepted one must still serve /healthz.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TlsClient client(m_tls->port(), m_cert.certPem(), c.offer);
        if (!c.version) {
            EXPECT_TRUE(client.handshakeError());
            continue;
        }
        ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();
        EXPECT_EQ(client.version(), c.version);
        EXPECT_EQ(client.get("/healthz").result_int(), 200u);
    }
}

TEST_F(TlsTest, PlainHttpToTheTlsPortIsAnsweredAndClosed)
{
    RawClient client(m_tls->port());
    ASSERT_TRUE(client.send("GET /admin/ HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const std::string reply = client.readToEnd(3000ms);
    EXPECT_TRUE(client.closed());
    // The first 15 characters are enough to cover the version and the 400 status.
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 400 Ba") << reply;
    const size_t body = reply.find("\r\n\r\n") + 4;
    EXPECT_EQ(reply.substr(body), "此端口只接受 HTTPS 连接\n");
    // Content-Length must equal the body's byte count, from just after the blank line to the end
    // of what was read.
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(reply.size() - body) + "\r\n"), std::string::npos)
        << reply;
    // The listener is none the worse for it.
    TlsClient next(m_tls->port(), m_cert.certPem());
    ASSERT_FALSE(next.handshakeError()) << next.handshakeError().message();
    EXPECT_EQ(next.get("/healthz").result_int(), 200u);
}

TEST_F(TlsTest, AHandshakeThatNeverEndsIsDroppedWithinItsBound)
{
    // A ClientHello's record header promising more than ever comes, and a client that says nothing.
    const std::string partial("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    // Eight connections: the even ones send nothing and the odd ones send the partial record, so
    // both kinds of stall are covered.
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < 8; ++i) {
        stalled.push_back(std::make_unique<RawClient>(m_tls->port()));
        ASSERT_TRUE(stalled.back()->connected());
        if (i % 2) {
            ASSERT_TRUE(stalled.back()->send(partial));
        }
    }
    // Meanwhile a real client is served.
    TlsClient client(m_tls->port(), m_cert.certPem());
    ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();
    EXPECT_EQ(client.get("/healthz").result_int(), 200u);
    // Within the listener's bound of 2 s (and a loaded machine's slack), well before the default 10 s.
    for (auto& c : stalled) {
        // Waits up to 8 s for each socket to be closed by the server. A socket still open after
        // that fails closed().
        c->readToEnd(8000ms);
        EXPECT_TRUE(c->closed());
    }
}

TEST_F(TlsTest, WebSocketOverTls)
{
    net::io_context io;
    ssl::context context(ssl::context::tls_client);
    context.add_certificate_authority(net::buffer(m_cert.certPem()));
    context.set_verify_mode(ssl::verify_peer);
    // The WebSocket rides on a TLS stream, so the TLS handshake runs first on next_layer and the
    // upgrade follows.
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(io, context);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), uint16_t(m_tls->port())));
    boundReads(beast::get_lowest_layer(ws).native_handle());
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.handshake("localhost", "/evaluator/ws");
    auto read = [&ws] {
        beast::flat_buffer buffer;
        ws.read(buffer);
        return beast::buffers_to_string(buffer.data());
    };
    // The handler sends this on open, so it is the first message read and reports that the upgrade
    // came over TLS.
    EXPECT_EQ(read(), "secure");
    // Non-ASCII text and a 3000-byte message must both come back unchanged.
    for (const std::string& text : {std::string("评价"), std::string(3000, 'x')}) {
        ws.write(net::buffer(text));
        EXPECT_EQ(read(), text);
    }
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
    EXPECT_FALSE(ec) << ec.message();
}

TEST(TlsCertificateTest, OnlyTheCertificateOfAFileIsHandedOut)
{
    TestCertificate cert;
    std::ifstream keyIn(cert.keyFile());
    std::stringstream keyText;
    keyText << keyIn.rdbuf();
    // A key pasted in front of the certificate by mistake.
    const std::string both = cert.dir() + "/both.pem";
    std::ofstream(both) << keyText.str() << cert.certPem();
    const std::string garbage = cert.dir() + "/garbage.pem";
    std::ofstream(garbage) << "not a certificate\n";

    for (const std::string& path : {cert.certFile(), both}) {
        SCOPED_TRACE(path);
        std::string error;
        const std::optional<TlsCertificate> loaded = TlsCertificate::load(path, error);
        ASSERT_TRUE(loaded) << error;
        EXPECT_EQ(loaded->pem(), cert.certPem());
        // Even when the file also holds a key, only the certificate block may be kept.
        EXPECT_EQ(loaded->pem().find("PRIVATE KEY"), std::string::npos);
        // 32 bytes written as hex pairs with one separator between each are 32 × 3 − 1 = 95
        // characters. 44 is the base64 length of 32 bytes with padding.
        EXPECT_EQ(loaded->fingerprint().size(), 32u * 3 - 1);
        EXPECT_EQ(loaded->spkiHash().size(), 44u);
    }
    // A file holding only a key counts as no certificate. Each error must name the path and never
    // echo key text.
    for (const std::string& path : {garbage, cert.keyFile(), cert.dir() + "/absent.pem"}) {
        SCOPED_TRACE(path);
        std::string error;
        EXPECT_FALSE(TlsCertificate::load(path, error));
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_EQ(error.find("PRIVATE KEY"), std::string::npos) << error;
    }
}

TEST(TlsContextTest, FilesThatCannotBeUsedAreNamedAndTheKeyIsNeverShown)
{
    TestCertificate cert;
    std::ifstream keyIn(cert.keyFile());
    std::stringstream keyText;
    keyText << keyIn.rdbuf();
    std::string keyLine = keyText.str();
    // Skipping the BEGIN line means the 40 characters come from the key's body, which no error
    // message may contain.
    keyLine = keyLine.substr(keyLine.find('\n') + 1, 40); // a piece of the key's base64

    const std::string garbage = cert.dir() + "/garbage.pem";
    std::ofstream(garbage) << "not a certificate\n";
    const struct
    {
        const char* what;
        std::string certFile;
        std::string keyFile;
        std::string names;  // the file the error must name
        std::string saying; // and what it must say
    } cases[] = {
        {"no certificate file", cert.dir() + "/absent.pem", cert.keyFile(), cert.dir() + "/absent.pem", "cannot read"},
        {"no key file", cert.certFile(), cert.dir() + "/absent-key.pem", cert.dir() + "/absent-key.pem", "cannot read"},
        {"a certificate that is not one", garbage, cert.keyFile(), garbage, "certificate"},
        {"a key that is not one", cert.certFile(), garbage, garbage, "key"},
        {"the key of another certificate", cert.certFile(), cert.otherKeyFile(), cert.otherKeyFile(), "does not match"},
        {"a key under a passphrase (refused, not asked for)", cert.certFile(), cert.lockedKeyFile(),
         cert.lockedKeyFile(), "passphrase"},
        {"the key and the certificate swapped", cert.keyFile(), cert.certFile(), cert.keyFile(), "certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        // Every case must fail, and its error must name the bad file and say what is wrong with
        // it.
        EXPECT_FALSE(TlsContext::load(c.certFile, c.keyFile, error));
        EXPECT_NE(error.find(c.names), std::string::npos) << error;
        EXPECT_NE(error.find(c.saying), std::string::npos) << error;
        EXPECT_EQ(error.find(keyLine), std::string::npos) << error;
        EXPECT_EQ(error.find("PRIVATE KEY"), std::string::npos) << error;
    }
    std::string error;
    // The right pair still loads, so each failure above comes from its one bad file.
    EXPECT_TRUE(TlsContext::load(cert.certFile(), cert.keyFile(), error)) << error;
}

} // namespace
