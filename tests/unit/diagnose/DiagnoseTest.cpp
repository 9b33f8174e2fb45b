/*
 * Runs the diagnostics end to end against local HTTP servers. Each test writes a Config.ini naming
 * the server into its own temporary working directory, calls RunDiagnose with its output captured
 * in memory, and reads the report. The checks cover how hotkey settings are listed, how the
 * namespace in a served staff service description is judged against the one the terminal writes
 * its requests in, and a run against the site server where every check passes. Proxies are
 * bypassed once for the whole suite.
 */
#include "RawHttpServer.h"
#include "SiteProcess.h"
#include "WsdlFixtures.h"

#include "session/Diagnose.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace {

// Header for a description served as XML in UTF-8.
const std::string kXml = "Content-Type: text/xml; charset=utf-8";

// The description of an ASP.NET service whose [WebService] attribute names another namespace:
// its target namespace, its prefix and its SOAPActions all move with it.
std::string descriptionIn(const std::string& ns, const std::string& location,
                          const std::string& bodyAttributes = "use=\"literal\"")
{
    // Every occurrence of the default namespace is replaced, SOAPActions included. The search
    // resumes after the inserted text so a namespace containing the old one is not replaced again.
    std::string text = aspNetDescription(location, "soapAction=\"http://tempuri.org/ClientLogin\"", bodyAttributes);
    const std::string tempuri = "http://tempuri.org/";
    for (size_t at = text.find(tempuri); at != std::string::npos; at = text.find(tempuri, at + ns.size()))
        text.replace(at, tempuri.size(), ns);
    return text;
}

// One diagnostics run in a working directory of its own whose Config.ini names the server.
class Diagnose : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { RawHttpServer::bypassProxies(); }
    // Config.ini is written into the temporary directory and RunDiagnose is given no path, so each
    // test switches into that directory and TearDown switches back.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_previous = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
    }
    void TearDown() override { QDir::setCurrent(m_previous); }

    // The report; the exit status in *status. moreConfig follows the settings that name the server.
    QString run(int port, int* status = nullptr, const QByteArray& moreConfig = {})
    {
        QFile config(m_dir.filePath(QStringLiteral("Config.ini")));
        EXPECT_TRUE(config.open(QIODevice::WriteOnly));
        // moreConfig goes after the [Server] settings, so a section header in it opens a section
        // of its own.
        config.write("[System]\nDevID=7\n[Server]\nIP=127.0.0.1\nPort=" + QByteArray::number(port) + "\n" + moreConfig);
        config.close();

        char* text = nullptr;
        size_t size = 0;
        // open_memstream gathers the report in memory. Text and size are only final after fclose,
        // so the report is built after closing and the buffer is then freed.
        std::FILE* out = open_memstream(&text, &size);
        DiagnoseOptions options;
        options.output = out;
        const int code = RunDiagnose(options);
        if (status)
            *status = code;
        std::fclose(out);
        const QString report = QString::fromUtf8(text, qsizetype(size));
        std::free(text);
        return report;
    }

    // The first report line about the staff service namespace, or an empty string when there is
    // none.
    static QString namespaceLine(const QString& report)
    {
        for (const QString& line : report.split(u'\n')) {
            if (line.contains(QLatin1String("staff service namespace")))
                return line;
        }
        return {};
    }

    std::string path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)).toStdString(); }

private:
    QTemporaryDir m_dir;
    QString m_previous;
};

TEST_F(Diagnose, HotkeysAreListedUnderTheirKeysInTheFile)
{
    // Nothing answers on port 1: the settings are listed all the same, before any check.
    const QString report = run(1, nullptr, "[HotKey]\nAppraise=16496\nWelcom=16497\nPause=0x78\n");
    // Each key shows its value as a number and the key it names. The hex 0x78 is printed as 120,
    // and Notice, absent from the file, shows 0 as none.
    const QString expected = QStringLiteral("      [HotKey] Appraise = 16496 (Ctrl+F1)\n"
                                            "      [HotKey] Welcom = 16497 (Ctrl+F2)\n"
                                            "      [HotKey] Notice = 0 (none)\n"
                                            "      [HotKey] Pause = 120 (F9)\n");
    EXPECT_TRUE(report.contains(expected)) << report.toStdString();
}

TEST_F(Diagnose, NamespaceOfTheStaffService)
{
    struct Case
    {
        const char* name;
        std::string targetNamespace;
        std::string bodyAttributes;
        // The namespace line of the report, from its start.
        QString expected;
        bool rejectionExplained;
    };
    const Case cases[] = {
        {"the terminal's own", "http://tempuri.org/", "use=\"literal\"",
         QStringLiteral("ok    staff service namespace: http://tempuri.org/"), false},
        {"another one", "http://bank.example/staff/", "use=\"literal\"",
         QStringLiteral("FAIL  staff service namespace: the description's target namespace is "
                        "'http://bank.example/staff/', but the terminal writes its requests in 'http://tempuri.org/'"),
         true},
        // The request follows a namespace that the description's soap:body names.
        {"another one, named by soap:body", "http://bank.example/staff/",
         "use=\"literal\" namespace=\"http://bank.example/staff/\"",
         QStringLiteral("ok    staff service namespace: http://bank.example/staff/ (from the description's soap:body)"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The endpoint named inside the description answers with an HTML page, while the
        // description itself comes from a second server on the port Config.ini names.
        RawHttpServer endpoint({RawHttpServer::reply("HTTP/1.1 200 OK", {"Content-Type: text/html"}, "<html/>")});
        const std::string description =
            descriptionIn(c.targetNamespace, endpoint.url("/API/ClientInterface.asmx"), c.bodyAttributes);
        RawHttpServer site({RawHttpServer::reply("HTTP/1.1 200 OK", {kXml}, description)});

        const QString report = run(site.port());
        EXPECT_TRUE(report.contains(QStringLiteral("ok    staff service description"))) << report.toStdString();
        const QString line = namespaceLine(report);
        EXPECT_TRUE(line.startsWith(c.expected)) << line.toStdString();
        // True only when both sentences of the explanation appear. Only the foreign namespace that
        // soap:body does not name is expected to carry it.
        const bool explained = line.contains(QStringLiteral("answers every login with an empty response, shown as "
                                                            "\"用户名或密码错误！    \"")) &&
                               line.contains(QStringLiteral("must be built in the namespace 'http://tempuri.org/'"));
        EXPECT_EQ(explained, c.rejectionExplained) << line.toStdString();
    }
}

// vantrel-site's own description, the driver beside the test and a registered device: every
// check passes, the namespace among them.
TEST_F(Diagnose, AgainstTheSiteServerEveryCheckPasses)
{
    // The site server keeps its data directory and record file inside the test's temporary
    // directory.
    SiteProcess site(path("data"), path("record.jsonl"));
    int status = -1;
    const QString report = run(site.port(), &status);
    // Both an exit status of 0 and a final "all checks passed" line are required.
    EXPECT_EQ(status, 0) << report.toStdString();
    EXPECT_EQ(namespaceLine(report), QStringLiteral("ok    staff service namespace: http://tempuri.org/"));
    EXPECT_TRUE(report.endsWith(QStringLiteral("all checks passed\n"))) << report.toStdString();
}

} // namespace
