// A program of its own: it replaces the allocator's free and realloc for the whole process, so
// that every block freed on the calling thread during a login can be searched for the password
// before it goes back to the heap.
#include "RawHttpServer.h"
#include "WsdlFixtures.h"

#include "service/ClientInterface.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* block);
}

namespace {

// A made-up password; only whether a block held it is reported, never the block's bytes.
const QString kPassword = QStringLiteral("pw-5c1e&9d");

// Set on the thread under test only: the loopback servers keep the request they received.
thread_local bool t_watching = false;
// The needles: the password as the envelope carries it (escaped UTF-8) and as QString holds it.
const char* g_needles[3] = {};
size_t g_needleSizes[3] = {};
int g_blocksWithPassword = 0;
size_t g_largestBlock = 0;

void inspect(void* block)
{
    if (!block || !t_watching)
        return;
    const size_t size = malloc_usable_size(block);
    for (int i = 0; i < 3; ++i) {
        if (g_needles[i] && memmem(block, size, g_needles[i], g_needleSizes[i])) {
            ++g_blocksWithPassword;
            g_largestBlock = std::max(g_largestBlock, size);
            return;
        }
    }
}

} // namespace

// The whole process frees through these. realloc always moves, so that a buffer holding the
// password which grows is caught whether or not the heap could have grown it in place.
extern "C" void free(void* block)
{
    inspect(block);
    __libc_free(block);
}

extern "C" void* realloc(void* block, size_t size)
{
    if (!block)
        return __libc_malloc(size);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    void* moved = __libc_malloc(size);
    if (!moved)
        return nullptr;
    std::memcpy(moved, block, std::min(size, malloc_usable_size(block)));
    free(block);
    return moved;
}

namespace {

const std::string kXml = "Content-Type: text/xml; charset=utf-8";

class FreedMemory : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        RegisterClientInterface();
        RawHttpServer::bypassProxies();
    }
};

TEST_F(FreedMemory, NoBlockFreedByALoginHoldsThePassword)
{
    static const std::string escaped = "pw-5c1e&amp;9d";
    static const std::string plain = kPassword.toStdString();
    static const QString utf16 = kPassword;
    g_needles[0] = escaped.data();
    g_needleSizes[0] = escaped.size();
    g_needles[1] = plain.data();
    g_needleSizes[1] = plain.size();
    g_needles[2] = reinterpret_cast<const char*>(utf16.constData());
    g_needleSizes[2] = size_t(utf16.size()) * sizeof(QChar);

    RawHttpServer post({RawHttpServer::reply(
        "HTTP/1.1 200 OK", {kXml},
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/"
        "envelope/\"><soap:Body><ClientLoginResponse xmlns=\"http://tempuri.org/\"><ClientLoginResult><id>3</id>"
        "<st_vCode>A1024</st_vCode></ClientLoginResult></ClientLoginResponse></soap:Body></soap:Envelope>")});
    RawHttpServer site(
        {RawHttpServer::reply("HTTP/1.1 200 OK", {kXml}, aspNetDescription(post.url("/API/ClientInterface.asmx")))});
    const QString wsdl = QString::fromStdString(site.url("/API/ClientInterface.asmx?WSDL"));

    // The password as the login dialog hands it over: its own buffer, alive beyond the call.
    const QString password = kPassword;
    g_blocksWithPassword = 0;
    t_watching = true;
    std::unique_ptr<Staff> staff;
    {
        // The proxy, its transport and the HTTP library's handle end inside the watched span.
        const auto service = GetClientInterfaceSoap(true, wsdl);
        staff = service->ClientLogin(7, QStringLiteral("demo"), password);
    }
    t_watching = false;

    ASSERT_NE(staff, nullptr);
    ASSERT_EQ(post.requests().size(), 1u);
    EXPECT_NE(post.requests()[0].find(escaped), std::string::npos) << "the password was not sent at all";
    EXPECT_EQ(g_blocksWithPassword, 0) << g_blocksWithPassword << " freed block(s) still held the password, the "
                                       << "largest of " << g_largestBlock << " bytes";
}

} // namespace
