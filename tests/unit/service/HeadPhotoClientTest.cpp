/*
 * Tests the photo downloader and the pieces it rests on against a loopback RawHttpServer, which
 * sends its canned replies in order and keeps each raw request it received. The HeadPhotoClient
 * tests cover several things: the exact request bytes, which replies count as failures, cookies
 * carried between two downloads of one client, ignored proxy variables, addresses that are never
 * requested, and time bounds. PhotoCookieJar is checked on its own with a fixed clock. JpegImage
 * is checked on header tests, scaled decoding and the scan limit. The images come from
 * JpegFixtures or from QImage through the local encoded helper.
 */
#include "JpegFixtures.h"
#include "QtPrinters.h"
#include "RawHttpServer.h"

#include "service/HeadPhotoClient.h"
#include "service/JpegImage.h"
#include "service/PhotoCookieJar.h"

#include "common/AppError.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include <chrono>
#include <cstdlib>

namespace {

// Encodes a solid (200, 40, 40) image in the named Qt format, such as "JPG" or "PNG", for use as a
// reply body; the download test looks for this colour at the centre pixel, within 8 to allow for
// JPEG loss.
std::string encoded(const char* format, int width = 40, int height = 30)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(200, 40, 40));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes.toStdString();
}

// A 200 reply with a JPEG content type and a 40x30 JPEG body; any extra headers go after the
// content type.
std::string photoReply(const std::vector<std::string>& extraHeaders = {})
{
    std::vector<std::string> headers = {"Content-Type: image/jpeg"};
    headers.insert(headers.end(), extraHeaders.begin(), extraHeaders.end());
    return RawHttpServer::reply("HTTP/1.1 200 OK", headers, encoded("JPG"));
}

// Gives true only when Fetch throws AppError, and then also expects a non-empty message; a Fetch
// that returns gives false, and any other exception leaves the test as a failure.
bool fails(HeadPhotoClient& client, const std::string& address)
{
    try {
        client.Fetch(QString::fromStdString(address));
    } catch (const AppError& e) {
        EXPECT_FALSE(e.message().isEmpty());
        return true;
    }
    return false;
}

} // namespace

TEST(HeadPhotoClient, DownloadsAJpegWithExactlyTheseHeaders)
{
    RawHttpServer server({photoReply()});
    HeadPhotoClient client;
    const QImage image = client.Fetch(QString::fromStdString(server.url("/photos/A1024.jpg?v=2")));
    EXPECT_EQ(image.size(), QSize(40, 30));
    const QRgb middle = image.pixel(20, 15);
    EXPECT_NEAR(qRed(middle), 200, 8);
    EXPECT_NEAR(qGreen(middle), 40, 8);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The request must match byte for byte: header order, Host with the port, identity encoding so
    // the body comes unencoded, and nothing after User-Agent on a first download.
    EXPECT_EQ(requests[0], "GET /photos/A1024.jpg?v=2 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                               "\r\nAccept: text/html, */*\r\nAccept-Encoding: identity\r\n"
                               "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n\r\n");
}

TEST(HeadPhotoClient, HostHeaderNamesThePortOnlyWhenNot80)
{
    // The port is named only when it is not 80, and an IPv6 address is put in brackets so its
    // colons are not read as the port separator.
    EXPECT_EQ(HeadPhotoClient::hostHeader(QStringLiteral("photos.example"), 80), QByteArray("Host: photos.example"));
    EXPECT_EQ(HeadPhotoClient::hostHeader(QStringLiteral("photos.example"), 8080),
              QByteArray("Host: photos.example:8080"));
    EXPECT_EQ(HeadPhotoClient::hostHeader(QStringLiteral("::1"), 81), QByteArray("Host: [::1]:81"));
}

TEST(HeadPhotoClient, RepliesThatAreNotAPhotoFail)
{
    struct Case
    {
        const char* name;
        std::string reply;
    };
    // Every reply here must make Fetch throw: a redirect even with status 200, a status other than
    // 200, a body that is not one whole JPEG, 400 scans, or a body beyond MaxBodyBytes.
    const std::vector<Case> cases = {
        {"302 with Location", RawHttpServer::reply("HTTP/1.1 302 Found", {"Location: /photos/other.jpg"}, "")},
        {"200 with Location", photoReply({"Location: /photos/other.jpg"})},
        {"304", RawHttpServer::reply("HTTP/1.1 304 Not Modified", {}, "")},
        {"404", RawHttpServer::reply("HTTP/1.1 404 Not Found", {"Content-Type: image/jpeg"}, encoded("JPG"))},
        {"401", RawHttpServer::reply("HTTP/1.1 401 Unauthorized", {"WWW-Authenticate: Basic realm=\"x\""}, "")},
        {"PNG", RawHttpServer::reply("HTTP/1.1 200 OK", {"Content-Type: image/jpeg"}, encoded("PNG"))},
        {"HTML", RawHttpServer::reply("HTTP/1.1 200 OK", {"Content-Type: text/html"}, "<html>no photo</html>")},
        {"empty", RawHttpServer::reply("HTTP/1.1 200 OK", {"Content-Type: image/jpeg"}, "")},
        {"header only", RawHttpServer::reply("HTTP/1.1 200 OK", {}, encoded("JPG").substr(0, 20))},
        {"more scans than the limit",
         RawHttpServer::reply("HTTP/1.1 200 OK", {"Content-Type: image/jpeg"},
                              JpegFixtures::withScans(JpegFixtures::encode(40, 30, true), 400).toStdString())},
        {"larger than the limit",
         RawHttpServer::reply("HTTP/1.1 200 OK", {"Content-Type: image/jpeg"},
                              encoded("JPG") + std::string(HeadPhotoClient::MaxBodyBytes, 'x'))},
    };
    for (const Case& c : cases) {
        // A good photo waits second in line, so a client that followed a redirect or retried would
        // succeed, and the request count would show it.
        RawHttpServer server({c.reply, photoReply()});
        HeadPhotoClient client;
        EXPECT_TRUE(fails(client, server.url("/photos/a.jpg"))) << c.name;
        // Nothing is followed or retried.
        EXPECT_EQ(server.requests().size(), 1u) << c.name;
    }
}

TEST(HeadPhotoClient, CookiesComeBackLastOnTheNextDownload)
{
    // The first reply sets two cookies with different paths; the second reply serves the follow-up
    // download, which is where the cookies must come back.
    RawHttpServer server(
        {photoReply({"Set-Cookie: sid=abc123; Path=/", "Set-Cookie: lang=zh; Path=/photos"}), photoReply()});
    HeadPhotoClient client;
    client.Fetch(QString::fromStdString(server.url("/photos/a.jpg")));
    client.Fetch(QString::fromStdString(server.url("/photos/b.jpg")));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first request goes out before any cookie has been set.
    EXPECT_EQ(requests[0].find("Cookie:"), std::string::npos);
    // In the order the photo request has, Cookie after the rest, the longer path first.
    EXPECT_EQ(requests[1], "GET /photos/b.jpg HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                               "\r\nAccept: text/html, */*\r\nAccept-Encoding: identity\r\n"
                               "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
                               "Cookie: lang=zh; sid=abc123\r\n\r\n");
    // ...and die with the client.
    HeadPhotoClient fresh;
    RawHttpServer again({photoReply()});
    fresh.Fetch(QString::fromStdString(again.url("/photos/a.jpg")));
    EXPECT_EQ(again.requests().at(0).find("Cookie:"), std::string::npos);
}

TEST(PhotoCookieJar, WhichCookiesGoWhere)
{
    // A fixed clock keeps the Max-Age and Expires cases independent of when the test runs.
    const QDateTime now = QDateTime::fromString(QStringLiteral("2024-05-01T08:00:00Z"), Qt::ISODate);
    PhotoCookieJar jar;
    const QUrl site(QStringLiteral("http://photos.bank.example/staff/a.jpg"));
    jar.store(site, "host=1", now);                                    // path /staff, this host only
    jar.store(site, "wide=2; Domain=.bank.example; Path=/", now);      // the whole domain
    jar.store(site, "other=3; Domain=elsewhere.example; Path=/", now); // not this server's to set
    jar.store(site, "tls=4; Path=/; Secure", now);                     // never over plain HTTP
    jar.store(site, "short=5; Path=/; Max-Age=60", now);
    jar.store(site, "gone=6; Path=/; Expires=Wed, 01 May 2024 07:00:00 GMT", now);
    jar.store(site, "x=1; Path=/", now);
    jar.store(site, "x=2; Path=/", now); // replaces, keeps its place

    // host=1 goes only to this host under /staff, and not to /staffroom, which merely shares the
    // prefix. wide=2 goes to any host in the domain. The Secure and foreign-domain cookies go
    // nowhere. gone=6 expired an hour before now. x keeps its first place with the later value.
    const std::pair<const char*, const char*> cases[] = {
        {"http://photos.bank.example/staff/b.jpg", "host=1; wide=2; short=5; x=2"},
        {"http://photos.bank.example/other.jpg", "wide=2; short=5; x=2"},
        {"http://photos.bank.example/staffroom/c.jpg", "wide=2; short=5; x=2"},
        {"http://cdn.bank.example/staff/b.jpg", "wide=2"},
        {"http://bank.example.evil/staff/b.jpg", ""},
    };
    for (const auto& [url, header] : cases)
        EXPECT_EQ(QByteArray(header), jar.cookieHeader(QUrl(QString::fromLatin1(url)), now)) << url;
    // 61 seconds on, short=5 with Max-Age=60 has expired, and host=1 is absent because /a.jpg lies
    // outside /staff.
    EXPECT_EQ(QByteArray("wide=2; x=2"),
              jar.cookieHeader(QUrl(QStringLiteral("http://photos.bank.example/a.jpg")), now.addSecs(61)));
    // Max-Age=0 removes x at once instead of storing it.
    jar.store(site, "x=0; Path=/; Max-Age=0", now);
    EXPECT_EQ(QByteArray("wide=2; short=5"),
              jar.cookieHeader(QUrl(QStringLiteral("http://photos.bank.example/a.jpg")), now));
}

TEST(HeadPhotoClient, ProxyVariablesAreIgnored)
{
    RawHttpServer proxy({photoReply()});
    RawHttpServer server({photoReply()});
    const std::string proxyUrl = proxy.url("");
    // All four common spellings point at a second server; the fetch must still go straight to the
    // photo server, which the proxy's zero connections confirm.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        setenv(v, proxyUrl.c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    HeadPhotoClient client;
    // The result is kept in a flag so that the variables are removed before any expectation runs,
    // leaving no proxy settings for later tests in the process.
    const bool ok = !client.Fetch(QString::fromStdString(server.url("/photos/a.jpg"))).isNull();
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(v);
    EXPECT_TRUE(ok);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(proxy.connections(), 0);
}

TEST(HeadPhotoClient, AddressesThatAreNeverRequested)
{
    RawHttpServer server({photoReply()});
    HeadPhotoClient client;
    // This successful fetch gives the client a previous host, which a bare path could otherwise be
    // resolved against.
    client.Fetch(QString::fromStdString(server.url("/photos/a.jpg")));
    const std::string https = "https://127.0.0.1:" + std::to_string(server.port()) + "/photos/a.jpg";
    // No resolving of a bare path against the previous host, no TLS, no other scheme.
    for (const std::string& address :
         {std::string("/photos/a.jpg"), std::string(""), https,
          "ftp://127.0.0.1:" + std::to_string(server.port()) + "/a.jpg", std::string("127.0.0.1/photos/a.jpg")})
        EXPECT_TRUE(fails(client, address)) << address;
    // Only the first fetch connected; none of the refused addresses opened a connection, including
    // the https one on the same port.
    EXPECT_EQ(server.connections(), 1);
}

TEST(HeadPhotoClient, RefusedAndSilentServersFailWithinTheBound)
{
    HeadPhotoClient client;
    client.setTimeouts(1000, 1000, 1500);
    // A port with no listener must fail; the next case is a server that accepts but sends its
    // empty reply, and it must fail well inside ten seconds.
    EXPECT_TRUE(fails(client, "http://127.0.0.1:" + std::to_string(RawHttpServer::unusedPort()) + "/a.jpg"));
    RawHttpServer silent({""});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(fails(client, silent.url("/a.jpg")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(JpegImage, HeaderCheckAndDecode)
{
    const QByteArray jpeg = QByteArray::fromStdString(encoded("JPG", 17, 9));
    EXPECT_TRUE(JpegImage::hasValidHeader(jpeg));
    EXPECT_EQ(JpegImage::decode(jpeg).size(), QSize(17, 9));
    // Each of these fails both the header check and decoding: empty data, cut-off starts, other
    // formats, and a header that stops just before its first scan.
    const std::vector<QByteArray> bad = {
        {},
        QByteArray("\xFF\xD8", 2),
        QByteArray("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10),
        QByteArray::fromStdString(encoded("PNG")),
        QByteArray("GIF89a"),
        jpeg.left(jpeg.indexOf(QByteArray("\xFF\xDA", 2))), // everything up to the first scan, without it
    };
    for (const QByteArray& b : bad) {
        EXPECT_FALSE(JpegImage::hasValidHeader(b)) << b.size();
        EXPECT_TRUE(JpegImage::decode(b).isNull()) << b.size();
    }
    // A header with a cut-off scan still passes the header check; the decoder fills what is missing.
    const QByteArray cut = jpeg.left(jpeg.indexOf(QByteArray("\xFF\xDA", 2)) + 20);
    EXPECT_TRUE(JpegImage::hasValidHeader(cut));
    EXPECT_EQ(JpegImage::decode(cut).size(), QSize(17, 9));
}

TEST(HeadPhotoClient, APictureOfTheLargestSizeComesAsLargeAsTheBoxNeeds)
{
    // The frame header claims 8192x8192 while the coded data is 16x16; Fetch must still return
    // exactly ShownSize.
    const QByteArray huge = JpegFixtures::claiming(JpegFixtures::encode(16, 16), 8192, 8192);
    RawHttpServer server({RawHttpServer::reply("HTTP/1.1 200 OK", {"Content-Type: image/jpeg"}, huge.toStdString())});
    HeadPhotoClient client;
    EXPECT_EQ(client.Fetch(QString::fromStdString(server.url("/photos/a.jpg"))).size(), HeadPhotoClient::ShownSize);
}

TEST(JpegImage, DecodedNoLargerThanItTakesToCoverTheShownSize)
{
    struct Case
    {
        QByteArray jpeg;
        QSize shown;
        QSize decoded;
    };
    const QByteArray landscape = JpegFixtures::encode(1600, 1200);
    // For 1600x1200 in a 200x200 box, the short side must cover 200, so the width is 1600*200/1200
    // = 266.7, giving 267. A 1600x100 box needs the full width, so nothing shrinks, and an empty
    // size decodes at full size.
    const std::vector<Case> cases = {
        {landscape, QSize(200, 200), QSize(267, 200)},
        {JpegFixtures::encode(1200, 1600, true), QSize(200, 200), QSize(200, 267)},
        {landscape, QSize(1600, 100), QSize(1600, 1200)},
        {landscape, QSize(), QSize(1600, 1200)},
        // never scaled up, also not the short side of a strip
        {JpegFixtures::encode(17, 9), QSize(200, 200), QSize(17, 9)},
        {JpegFixtures::encode(3000, 8), QSize(200, 200), QSize(3000, 8)},
        // the largest accepted: libjpeg hands out an eighth, the rest is scaled
        {JpegFixtures::claiming(JpegFixtures::encode(16, 16), 8192, 8192), QSize(100, 100), QSize(100, 100)},
    };
    for (const Case& c : cases) {
        const QImage image = JpegImage::decode(c.jpeg, c.shown);
        EXPECT_EQ(image.size(), c.decoded) << c.shown.width() << "x" << c.shown.height() << " " << c.jpeg.size();
        // The fixtures fill every sample with 128, so the centre pixel stays near grey 128 after
        // any scaling.
        EXPECT_NEAR(qGray(image.pixel(image.width() / 2, image.height() / 2)), 128, 4);
    }
    // One pixel more than the largest is refused before anything is allocated.
    EXPECT_TRUE(JpegImage::decode(JpegFixtures::claiming(JpegFixtures::encode(16, 16), 8192, 8193)).isNull());
}

TEST(JpegImage, ScansBeyondTheLimitAreRefused)
{
    const QByteArray progressive = JpegFixtures::encode(40, 30, true);
    // The progressive script of the encoder yields ten scans, and the cases count from that.
    ASSERT_EQ(JpegFixtures::scans(progressive), 10);
    struct Case
    {
        int scans;
        bool decoded;
    };
    for (const Case c :
         {Case{10, true}, Case{JpegImage::kMaxScans, true}, Case{JpegImage::kMaxScans + 1, false}, Case{500, false}}) {
        const QByteArray jpeg = JpegFixtures::withScans(progressive, c.scans);
        ASSERT_EQ(JpegFixtures::scans(jpeg), c.scans);
        EXPECT_TRUE(JpegImage::hasValidHeader(jpeg)) << c.scans;
        const QImage image = JpegImage::decode(jpeg);
        EXPECT_EQ(image.isNull(), !c.decoded) << c.scans;
        if (c.decoded) {
            EXPECT_EQ(image.size(), QSize(40, 30)) << c.scans;
        }
    }
}
