/*
 * Tests how TIniOpt loads and saves its settings file: the value each field gets when the file, a
 * section or a key is missing, the accepted number forms for the port, byte-exact output after a
 * save, that text the program does not know is kept, and that a save broken off part way leaves
 * the old file as it was. Each test works in its own scratch folder from IniDirTest.
 */
#include "IniTestSupport.h"

#include "shell/IniFile.h"
#include "shell/IniOptUnit.h"

#include <QFileInfo>
#include <ostream>

namespace {

using IniOptTest = IniDirTest;

// Gathers the seven loaded fields so that a single equality check compares them all, and a failure
// prints them all.
struct Values
{
    qint32 DevID;
    QString ServerIP;
    qint32 ServerPort, AppraiseKey, WelcomeKey, NoticeKey, PauseKey;
    bool operator==(const Values&) const = default;
};

Values valuesOf(const TIniOpt& o)
{
    return {o.DevID, o.ServerIP, o.ServerPort, o.AppraiseKey, o.WelcomeKey, o.NoticeKey, o.PauseKey};
}

// Lets googletest print a Values in failure messages in place of its raw bytes.
void PrintTo(const Values& v, std::ostream* os)
{
    *os << v.DevID << ' ' << v.ServerIP.toStdString() << ' ' << v.ServerPort << ' ' << v.AppraiseKey << ' '
        << v.WelcomeKey << ' ' << v.NoticeKey << ' ' << v.PauseKey;
}

TEST_F(IniOptTest, NoFileLeavesTheStartValues)
{
    TIniOpt opt;
    opt.LoadFromFile(path());
    // With no file, the fields keep their start values, so the section defaults (65 and 60002)
    // never appear here.
    EXPECT_EQ(valuesOf(opt), (Values{0, QString(), 0, 0, 0, 0, 0}));

    // Nor does a missing file reset values that are already there.
    opt.DevID = 9;
    opt.ServerIP = QStringLiteral("h");
    opt.LoadFromFile(path());
    EXPECT_EQ(opt.DevID, 9);
    EXPECT_EQ(opt.ServerIP, QStringLiteral("h"));
}

TEST_F(IniOptTest, OnlySystemSectionGivesDefaultsForTheRest)
{
    writeBytes(path(), "[System]\nDevID=7\n");
    TIniOpt opt;
    opt.LoadFromFile(path());
    // Missing sections still give their defaults: port 60002 and hotkeys 0, while DevID comes from
    // the file.
    EXPECT_EQ(valuesOf(opt), (Values{7, kDefaultServerIP, 60002, 0, 0, 0, 0}));
}

TEST_F(IniOptTest, EmptyFileGivesEveryDefault)
{
    writeBytes(path(), "");
    TIniOpt opt;
    opt.LoadFromFile(path());
    EXPECT_EQ(valuesOf(opt), (Values{65, kDefaultServerIP, 60002, 0, 0, 0, 0}));
}

TEST_F(IniOptTest, PortForms)
{
    const struct
    {
        const char* text;
        qint32 port;
    } cases[] = {{"0x2710", 10000}, {"$2710", 10000}, {"10000", 10000}, {"abc", 60002}, {"", 60002}};
    for (const auto& c : cases) {
        writeBytes(path(), QByteArray("[Server]\nIP=10.9.8.7\nPort=") + c.text + "\n");
        TIniOpt opt;
        opt.LoadFromFile(path());
        EXPECT_EQ(opt.ServerPort, c.port) << c.text;
        EXPECT_EQ(opt.ServerIP, QStringLiteral("10.9.8.7"));
    }
}

TEST_F(IniOptTest, SaveThenLoadGivesTheSameValues)
{
    TIniOpt saved;
    saved.DevID = -12;
    saved.ServerIP = QStringLiteral("counter-server.local");
    saved.ServerPort = 8080;
    // 0x4000 + 65 ('A') = 16449, the value expected in the file below.
    saved.AppraiseKey = 0x4000 | 'A';
    // 0x8000 + 0x2000 + 87 ('W') = 41047.
    saved.WelcomeKey = 0x8000 | 0x2000 | 'W';
    saved.NoticeKey = 0x70;
    saved.PauseKey = 0;
    saved.SaveToFile(path());

    EXPECT_EQ(readBytes(path()), QByteArray("[System]\nDevID=-12\n"
                                            "[Server]\nIP=counter-server.local\nPort=8080\n"
                                            "[HotKey]\nAppraise=16449\nWelcom=41047\nNotice=112\nPause=0\n"));
    TIniOpt loaded;
    loaded.LoadFromFile(path());
    EXPECT_EQ(valuesOf(loaded), valuesOf(saved));
}

TEST_F(IniOptTest, WelcomeHotkeyReadsFromWelcomOnly)
{
    // Only the key spelled Welcom is read, and "welcom" is found, so key lookup ignores case;
    // "Welcome" is not used.
    writeBytes(path(), "[HotKey]\nWelcome=5\nwelcom=6\n");
    TIniOpt opt;
    opt.LoadFromFile(path());
    EXPECT_EQ(opt.WelcomeKey, 6);
}

TEST_F(IniOptTest, SaveKeepsWhatTheProgramDoesNotKnow)
{
    // The comment, CRLF line ends, a lowercase key and sections the program does not know must all
    // come back unchanged.
    writeBytes(path(), "; site settings\r\n[Server]\r\nport=1\r\nProxy=none\r\n[Vendor]\r\nx=y\r\n");
    TIniOpt opt;
    opt.LoadFromFile(path());
    opt.ServerPort = 2;
    opt.SaveToFile(path());
    // The lowercase port key is rewritten in place, the missing IP is added at the end of its own
    // section, and missing sections are added after all the existing text.
    EXPECT_EQ(readBytes(path()),
              QByteArray("; site settings\r\n[Server]\r\nport=2\r\nProxy=none\r\nIP=" + kDefaultServerIP.toUtf8() +
                         "\r\n[Vendor]\r\nx=y\r\n[System]\r\nDevID=65\r\n"
                         "[HotKey]\r\nAppraise=0\r\nWelcom=0\r\nNotice=0\r\nPause=0\r\n"));
}

TEST_F(IniOptTest, FailedSaveDoesNotDamageTheOldFile)
{
    const QByteArray original = "[System]\nDevID=3\n";
    writeBytes(path(), original);
    TIniOpt opt;
    // A 4000-character IP makes the save larger than the 256-byte limit below, so the write fails
    // part way.
    opt.ServerIP = QString(4000, QLatin1Char('h'));
    {
        FileSizeLimit limit(256);
        ASSERT_TRUE(limit.ok());
        opt.SaveToFile(path());
    }
    EXPECT_EQ(readBytes(path()), original);
    // The broken-off save leaves no temporary file behind in the folder.
    EXPECT_EQ(entries(), QStringList{QStringLiteral("Config.ini")});
}

TEST_F(IniOptTest, NullFileIsIgnored)
{
    TIniOpt opt;
    opt.DevID = 4;
    opt.ReadFrom(nullptr);
    opt.WriteTo(nullptr);
    EXPECT_EQ(opt.DevID, 4);
}

TEST_F(IniOptTest, WorkingDirFileUsesTheDirectoryAtTheTimeOfTheCall)
{
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
    // ConfigFilePath is resolved against the current directory at the time of the call, so
    // changing back afterwards does not change the result.
    const QString inside = ConfigFilePath();
    ASSERT_TRUE(QDir::setCurrent(before));
    EXPECT_EQ(QFileInfo(QFileInfo(inside).absolutePath()).canonicalFilePath(),
              QFileInfo(m_dir.path()).canonicalFilePath());
    EXPECT_EQ(QFileInfo(inside).fileName(), QStringLiteral("Config.ini"));
    EXPECT_EQ(WorkingDirFile(QStringLiteral("Local.dat")), before + QStringLiteral("/Local.dat"));
}

} // namespace
