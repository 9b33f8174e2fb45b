// The staff service binding and the photo client against the real vantrel-site.
#include "QtPrinters.h"
#include "RawHttpServer.h"

#include "SiteProcess.h"

#include "service/ClientInterface.h"
#include "service/HeadPhotoClient.h"
#include "service/SoapFault.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fstream>

namespace {

class SiteLogin : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        RegisterClientInterface();
        RawHttpServer::bypassProxies();
    }
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    std::string path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)).toStdString(); }
    static QString wsdl(const SiteProcess& site)
    {
        return QStringLiteral("http://127.0.0.1:%1/API/ClientInterface.asmx?WSDL").arg(site.port());
    }
    static std::unique_ptr<Staff> login(const SiteProcess& site, const QString& user, const QString& password)
    {
        return GetClientInterfaceSoap(true, wsdl(site))->ClientLogin(1, user, password);
    }

    QTemporaryDir m_dir;
};

} // namespace

TEST_F(SiteLogin, DemoAccountThroughTheDescription)
{
    SiteProcess site(path("data"), path("record.jsonl"));
    const auto staff =
        GetClientInterfaceSoap(true, wsdl(site))->ClientLogin(3, QStringLiteral("demo"), QStringLiteral("demo123"));
    ASSERT_NE(staff, nullptr);
    EXPECT_EQ(staff->st_vCode, QStringLiteral("A1024"));
    EXPECT_EQ(staff->st_vName, QStringLiteral("张伟"));
    EXPECT_EQ(staff->sDeptName, QStringLiteral("个人业务部"));
    EXPECT_TRUE(staff->st_vPassword.isEmpty());
    ASSERT_TRUE(staff->st_dAddTime.has_value());
    EXPECT_EQ(staff->st_vPhotoUrl, QStringLiteral("http://127.0.0.1:%1/photos/A1024.jpg").arg(site.port()));

    HeadPhotoClient photos;
    EXPECT_FALSE(photos.Fetch(staff->st_vPhotoUrl).isNull());
}

TEST_F(SiteLogin, WrongPasswordAndDisabledAccount)
{
    SiteProcess site(path("data"), path("record.jsonl"));
    EXPECT_EQ(login(site, QStringLiteral("demo"), QStringLiteral("demo12")), nullptr);
    EXPECT_EQ(login(site, QStringLiteral("nobody"), QString()), nullptr);
    try {
        login(site, QStringLiteral("lisi"), QStringLiteral("lisi123"));
        FAIL() << "a disabled account logged on";
    } catch (const SoapFault& f) {
        EXPECT_EQ(f.message(), QStringLiteral("账号已停用，请联系管理员"));
        EXPECT_EQ(f.faultCode(), QStringLiteral("soap:Server"));
    }
    EXPECT_TRUE(GetClientInterfaceSoap(true, wsdl(site))->SendAction(1, QStringLiteral("x"), QStringLiteral("y")));
}

// The directory as an administrator makes it: an import with photos, then the passwords set one
// by one through standard input.
TEST_F(SiteLogin, ImportedStaffLogOn)
{
    const std::string data = path("data");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(data)));
    const QString photos = m_dir.filePath(QStringLiteral("photos"));
    ASSERT_TRUE(QDir().mkpath(photos));
    ASSERT_TRUE(
        QFile::copy(QString::fromStdString(SiteProcess::demoFolder() + "/photos/demo.jpg"), photos + "/zhao.jpg"));
    {
        std::ofstream out(path("staff.csv"));
        out << "login,work_no,name,dept_code,dept_name,branch,star,enabled,password\n"
            << "zhao,B7,赵敏,D09,运营部,0002,4,1,\n"
            << "qian,B8,钱多,D09,运营部,0002,3,0,\n"
            << "sun,B9,孙立,D10,综合部,0002,3,1,\n"
            << "zhou,B10,周正,D10,综合部,0002,3,1,\n";
    }
    const SiteCommandResult imported =
        SiteProcess::command({"staff", "import", path("staff.csv"), "--photos", photos.toStdString()}, data);
    ASSERT_EQ(imported.status, 0) << imported.output;
    // Characters that XML and the SOAP envelope escape; zhou keeps no password at all.
    for (const auto& [user, password] :
         {std::pair{"zhao", "p&<1-ok"}, std::pair{"qian", "x-12345"}, std::pair{"sun", "s\"'>-ok"}}) {
        const SiteCommandResult set =
            SiteProcess::command({"staff", "passwd", user}, data, std::string(password) + "\n");
        ASSERT_EQ(set.status, 0) << user << ": " << set.output;
    }

    SiteProcess site(data, path("record.jsonl"));
    const auto zhao = login(site, QStringLiteral("zhao"), QStringLiteral("p&<1-ok"));
    ASSERT_NE(zhao, nullptr);
    EXPECT_EQ(zhao->st_vCode, QStringLiteral("B7"));
    EXPECT_EQ(zhao->st_vName, QStringLiteral("赵敏"));
    EXPECT_EQ(zhao->sDeptName, QStringLiteral("运营部"));
    HeadPhotoClient photoClient;
    EXPECT_FALSE(photoClient.Fetch(zhao->st_vPhotoUrl).isNull());

    // Without a photo the record names none.
    const auto sun = login(site, QStringLiteral("sun"), QStringLiteral("s\"'>-ok"));
    ASSERT_NE(sun, nullptr);
    EXPECT_EQ(sun->sDeptName, QStringLiteral("综合部"));
    EXPECT_TRUE(sun->st_vPhotoUrl.isEmpty()) << sun->st_vPhotoUrl.toStdString();

    // The folder holds only the imported staff; an account without a password cannot log on.
    EXPECT_EQ(login(site, QStringLiteral("demo"), QStringLiteral("demo123")), nullptr);
    EXPECT_EQ(login(site, QStringLiteral("zhou"), QString()), nullptr);
    EXPECT_THROW(login(site, QStringLiteral("qian"), QStringLiteral("x-12345")), SoapFault);
}
