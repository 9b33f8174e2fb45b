// The route table: the first route whose path and method match answers, a path known only for
// other methods is a 405 and an unknown one a 404; the three path matches, and a route that
// answers through its HttpAnswer.
#include "net/HttpRoutes.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

// Keeps what the table answered.
class KeptAnswer : public HttpAnswer::Sink
{
public:
    // replied stays empty unless the table answered with a reply; raw bytes are kept apart from
    // it.
    void reply(HttpReply reply) override { replied = std::move(reply); }
    void raw(std::string bytes) override { rawBytes = std::move(bytes); }

    std::optional<HttpReply> replied;
    std::string rawBytes;
};

// A handler that answers 200 with the given text, so each case can tell which route answered.
HttpHandler says(std::string what)
{
    return [what](const HttpRequest&) { return HttpReply::text(200, what); };
}

TEST(HttpRoutesTest, TheFirstMatchingRouteAnswersAndTheRestAre404Or405)
{
    HttpRoutes routes;
    // A prefix with its trailing slash: /API/Evaluator alone does not match it and is 404.
    routes.add(HttpRoutes::startingWith("/API/Evaluator/"), {"POST"}, says("device"));
    routes.add(HttpRoutes::exactly("/service"), {"GET", "HEAD"}, says("description"));
    routes.add(HttpRoutes::exactly("/service"), {"POST"}, says("call"));
    // An empty method list accepts any method. under matches /admin and paths below it, but not
    // /administrator.
    routes.add(HttpRoutes::under("/admin"), {}, says("admin"));
    // Never reached: the /admin route above it already matches every path below /admin.
    routes.add(HttpRoutes::under("/admin/special"), {}, says("never: /admin comes first"));
    // A handler that takes an HttpAnswer and answers with raw bytes instead of a reply.
    routes.add(HttpRoutes::exactly("/later"), {},
               [](const HttpRequest&, HttpAnswer answer) { answer.raw("raw bytes"); });

    const struct
    {
        const char* method;
        const char* path;
        unsigned status;
        const char* body; // empty: the table's own 404 or 405
    } cases[] = {
        {"POST", "/API/Evaluator/Connect", 200, "device"},
        {"GET", "/API/Evaluator/Connect", 405, ""},
        {"POST", "/API/Evaluator", 404, ""},
        {"GET", "/service", 200, "description"},
        {"HEAD", "/service", 200, "description"},
        {"POST", "/service", 200, "call"},
        {"PUT", "/service", 405, ""},
        {"DELETE", "/admin", 200, "admin"},
        {"GET", "/admin/special", 200, "admin"},
        {"GET", "/administrator", 404, ""},
        {"GET", "/", 404, ""},
    };
    // A GET to the Evaluator prefix is 405, not 404, because the path is known for POST.
    for (const auto& c : cases) {
        HttpRequest request;
        request.method = c.method;
        request.path = c.path;
        auto kept = std::make_shared<KeptAnswer>();
        routes.answer(request, HttpAnswer(kept));
        ASSERT_TRUE(kept->replied) << c.method << " " << c.path;
        EXPECT_EQ(c.status, kept->replied->status) << c.method << " " << c.path;
        // Bodies are compared only where the case names one; the table's own 404 and 405 bodies
        // are not checked.
        if (*c.body) {
            EXPECT_EQ(c.body, kept->replied->body) << c.method << " " << c.path;
        }
    }

    HttpRequest later;
    later.method = "GET";
    later.path = "/later";
    auto kept = std::make_shared<KeptAnswer>();
    // handler() exposes the whole table as one handler; a raw answer leaves replied empty.
    routes.handler()(later, HttpAnswer(kept));
    EXPECT_FALSE(kept->replied);
    EXPECT_EQ("raw bytes", kept->rawBytes);
}

} // namespace
