/*
 * Checks IniFile, which reads an INI-style file into memory, answers lookups by section and key,
 * edits lines in place and writes the whole document back with save. Each test works in a
 * temporary directory from IniDirTest, writing raw bytes with writeBytes and reading saved results
 * with readBytes, so expectations are on exact file contents. The cases cover case-insensitive,
 * first-wins lookup and the preservation of unknown lines and line endings. They also cover GBK
 * and UTF-8 decoding, integer and string parsing limits, and failed saves that leave the old file
 * and no temporary file.
 */
#include "HonourFilePermissions.h"
#include "IniTestSupport.h"

#include "shell/IniFile.h"

#include <QFileInfo>
#include <limits>

namespace {

using IniFileTest = IniDirTest;

// A missing file reads as empty and returns defaults. New keys go at the end of their section and
// new sections are appended in order of first write, each line ending in LF.
TEST_F(IniFileTest, MissingFileIsEmptyAndSavesAsNewFile)
{
    IniFile ini(path());
    EXPECT_FALSE(ini.hasKey(QStringLiteral("System"), QStringLiteral("DevID")));
    EXPECT_EQ(ini.readString(QStringLiteral("System"), QStringLiteral("DevID"), QStringLiteral("d")),
              QStringLiteral("d"));
    EXPECT_EQ(ini.serialize(), QByteArray());

    ini.writeInteger(QStringLiteral("System"), QStringLiteral("DevID"), 7);
    ini.writeString(QStringLiteral("Server"), QStringLiteral("IP"), QStringLiteral("10.0.0.1"));
    ini.writeInteger(QStringLiteral("System"), QStringLiteral("Mode"), -3);
    ASSERT_TRUE(ini.save());
    EXPECT_EQ(readBytes(path()), QByteArray("[System]\nDevID=7\nMode=-3\n[Server]\nIP=10.0.0.1\n"));
}

TEST_F(IniFileTest, SectionsAndKeysMatchWithoutRegardToCase)
{
    // Blanks around = and at the value's end are trimmed on reading.
    writeBytes(path(), "[SYSTEM]\ndevid=7\n[server]\nIp = host.example \n");
    IniFile ini(path());
    EXPECT_EQ(ini.readInteger(QStringLiteral("System"), QStringLiteral("DevID"), 0), 7);
    EXPECT_EQ(ini.readString(QStringLiteral("Server"), QStringLiteral("IP"), {}), QStringLiteral("host.example"));
    EXPECT_TRUE(ini.hasKey(QStringLiteral("sYsTeM"), QStringLiteral("DEVID")));

    // Writing under another spelling changes the existing line instead of adding a second key.
    ini.writeInteger(QStringLiteral("System"), QStringLiteral("DevID"), 8);
    ini.writeString(QStringLiteral("SERVER"), QStringLiteral("ip"), QStringLiteral("10.1.1.1"));
    // The rewritten Ip line keeps the file's spelling of section and key but loses the blanks it
    // had around = and after the value.
    EXPECT_EQ(ini.serialize(), QByteArray("[SYSTEM]\ndevid=8\n[server]\nIp=10.1.1.1\n"));
}

TEST_F(IniFileTest, FirstOfDuplicateKeysAndSectionsWins)
{
    // Only the first matching key in the first matching section counts, for reads and writes
    // alike.
    writeBytes(path(), "[Server]\nIP=first\nip=second\n[Other]\nk=v\n[SERVER]\nIP=third\nPort=1\n");
    IniFile ini(path());
    EXPECT_EQ(ini.readString(QStringLiteral("Server"), QStringLiteral("IP"), {}), QStringLiteral("first"));
    // The later section of the same name is invisible, its keys included.
    EXPECT_FALSE(ini.hasKey(QStringLiteral("Server"), QStringLiteral("Port")));
    EXPECT_EQ(ini.readInteger(QStringLiteral("Server"), QStringLiteral("Port"), 60002), 60002);

    ini.writeString(QStringLiteral("Server"), QStringLiteral("IP"), QStringLiteral("new"));
    ini.writeInteger(QStringLiteral("Server"), QStringLiteral("Port"), 2);
    // Port, new to the first Server section, is appended there before [Other]; the later
    // duplicates stay untouched.
    EXPECT_EQ(ini.serialize(),
              QByteArray("[Server]\nIP=new\nip=second\nPort=2\n[Other]\nk=v\n[SERVER]\nIP=third\nPort=1\n"));
}

TEST_F(IniFileTest, UnknownContentAndCommentsSurviveASaveInPlace)
{
    // Comments, blank lines, a key before any section and a line with no = are kept as they are.
    const QByteArray original = "; written by the installer\n"
                                "stray=before any section\n"
                                "\n"
                                "[System]\n"
                                "DevID=3\n"
                                "; the vendor's own key\n"
                                "Vendor=ACME\n"
                                "no equals sign here\n"
                                "\n"
                                "; about the next section\n"
                                "[Extra]\n"
                                "Colour = blue\n";
    writeBytes(path(), original);
    IniFile ini(path());
    ini.writeInteger(QStringLiteral("System"), QStringLiteral("DevID"), 4);
    ini.writeInteger(QStringLiteral("System"), QStringLiteral("Added"), 1);
    ini.writeString(QStringLiteral("Server"), QStringLiteral("IP"), QStringLiteral("x"));
    ASSERT_TRUE(ini.save());
    // Added goes right after the last key line of System, ahead of the unparsed line and the
    // blanks; the new Server section goes at the end of the file.
    EXPECT_EQ(readBytes(path()), QByteArray("; written by the installer\n"
                                            "stray=before any section\n"
                                            "\n"
                                            "[System]\n"
                                            "DevID=4\n"
                                            "; the vendor's own key\n"
                                            "Vendor=ACME\n"
                                            "Added=1\n"
                                            "no equals sign here\n"
                                            "\n"
                                            "; about the next section\n"
                                            "[Extra]\n"
                                            "Colour = blue\n"
                                            "[Server]\n"
                                            "IP=x\n"));
    // A key before every section belongs to none.
    EXPECT_FALSE(IniFile(path()).hasKey(QString(), QStringLiteral("stray")));
}

TEST_F(IniFileTest, CrlfFilesReadAndStayCrlf)
{
    writeBytes(path(), "[System]\r\nDevID=12\r\n[Server]\r\nIP=10.2.3.4\r\n");
    IniFile ini(path());
    EXPECT_EQ(ini.readInteger(QStringLiteral("System"), QStringLiteral("DevID"), 0), 12);
    EXPECT_EQ(ini.readString(QStringLiteral("Server"), QStringLiteral("IP"), {}), QStringLiteral("10.2.3.4"));
    ini.writeInteger(QStringLiteral("Server"), QStringLiteral("Port"), 60002);
    ini.writeInteger(QStringLiteral("HotKey"), QStringLiteral("Pause"), 0);
    ASSERT_TRUE(ini.save());
    // The line ending found in the file is used for every added line, new sections included.
    EXPECT_EQ(readBytes(path()),
              QByteArray("[System]\r\nDevID=12\r\n[Server]\r\nIP=10.2.3.4\r\nPort=60002\r\n[HotKey]\r\nPause=0\r\n"));
}

TEST_F(IniFileTest, LastLineWithoutLineBreakAndBomRead)
{
    writeBytes(path(), "\xEF\xBB\xBF[System]\nDevID=5");
    IniFile ini(path());
    EXPECT_EQ(ini.readInteger(QStringLiteral("System"), QStringLiteral("DevID"), 0), 5);
    ini.writeInteger(QStringLiteral("System"), QStringLiteral("X"), 1);
    ASSERT_TRUE(ini.save());
    // The byte order mark is skipped on reading and not written back, and the final line gains a
    // line break.
    EXPECT_EQ(readBytes(path()), QByteArray("[System]\nDevID=5\nX=1\n"));
}

TEST_F(IniFileTest, GbkFileFromWindowsReadsAndIsSavedAsUtf8)
{
    // "[Local]\r\nLoginID=张三,李四\r\n; 注释\r\n" as a Windows installation wrote it, in GBK.
    writeBytes(path(QStringLiteral("Local.dat")),
               "[Local]\r\nLoginID=\xD5\xC5\xC8\xFD,\xC0\xEE\xCB\xC4\r\n; \xD7\xA2\xCA\xCD\r\n");
    IniFile ini(path(QStringLiteral("Local.dat")));
    EXPECT_EQ(ini.readString(QStringLiteral("Local"), QStringLiteral("LoginID"), {}), QStringLiteral("张三,李四"));
    // The save writes the whole file as UTF-8, the untouched comment line included.
    ini.writeString(QStringLiteral("Local"), QStringLiteral("LoginID"), QStringLiteral("张三,李四,王五"));
    ASSERT_TRUE(ini.save());
    EXPECT_EQ(readBytes(path(QStringLiteral("Local.dat"))),
              QStringLiteral("[Local]\r\nLoginID=张三,李四,王五\r\n; 注释\r\n").toUtf8());
}

TEST_F(IniFileTest, LinesInUtf8AndGbkInOneFileAreEachReadRight)
{
    // A Windows installation's Local.dat in GBK, with a line a later version added in UTF-8.
    writeBytes(path(QStringLiteral("Local.dat")),
               "[Local]\nLoginID=\xD5\xC5\xC8\xFD\n" + QStringLiteral("Last=李四\n").toUtf8());
    IniFile ini(path(QStringLiteral("Local.dat")));
    EXPECT_EQ(ini.readString(QStringLiteral("Local"), QStringLiteral("LoginID"), {}), QStringLiteral("张三"));
    EXPECT_EQ(ini.readString(QStringLiteral("Local"), QStringLiteral("Last"), {}), QStringLiteral("李四"));
    ASSERT_TRUE(ini.save());
    EXPECT_EQ(readBytes(path(QStringLiteral("Local.dat"))),
              QStringLiteral("[Local]\nLoginID=张三\nLast=李四\n").toUtf8());
}

TEST_F(IniFileTest, ANulEndsTheValue)
{
    writeBytes(path(), QByteArray("[Server]\nIP=10.0.0.1\0evil\nPort=60002 \0 1\nName=\0x\n", 49));
    IniFile ini(path());
    EXPECT_EQ(ini.readString(QStringLiteral("Server"), QStringLiteral("IP"), {}), QStringLiteral("10.0.0.1"));
    EXPECT_EQ(ini.readInteger(QStringLiteral("Server"), QStringLiteral("Port"), 1), 60002);
    EXPECT_EQ(ini.readString(QStringLiteral("Server"), QStringLiteral("Name"), QStringLiteral("def")), QString());
}

struct IntegerCase
{
    const char* text;
    qint32 expected;
};

TEST_F(IniFileTest, ReadIntegerForms)
{
    constexpr qint32 def = -77;
    // Decimal values, with an optional sign and surrounding blanks, must fit the signed 32-bit
    // range. Hexadecimal with 0x, 0X or $ takes no sign and is read as an unsigned 32-bit value,
    // so 0x2710 gives 10000, leading zeros are allowed and anything above 0xFFFFFFFF gives the
    // default. Only ASCII digits count.
    const IntegerCase cases[] = {
        {"10000", 10000},
        {"  42  ", 42},
        {"-5", -5},
        {"+7", 7},
        {"0", 0},
        {"007", 7},
        {"0x2710", 10000},
        {"0X2710", 10000},
        {"0xff", 255},
        {"$2710", 10000},
        {"$ff", 255},
        {"0x00000000010", 16},
        {"2147483647", std::numeric_limits<qint32>::max()},
        {"-2147483648", std::numeric_limits<qint32>::min()},
        // Hex above the signed range wraps to the 32-bit value, as GetPrivateProfileInt does.
        {"0x7FFFFFFF", std::numeric_limits<qint32>::max()},
        {"0x80000000", std::numeric_limits<qint32>::min()},
        {"$FFFFFFFF", -1},
        {"0xFFFFFFFF", -1},
        // Not a valid 32-bit integer in its form: the default.
        {"", def},
        {"abc", def},
        {"12abc", def},
        {"1 2", def},
        {"-", def},
        {"+", def},
        {"0x", def},
        {"$", def},
        {"0x1G", def},
        {"-0x10", def},
        {"$-10", def},
        {"0x100000000", def},
        {"2147483648", def},
        {"-2147483649", def},
        {"99999999999999999999", def},
        {"1.5", def},
        {"\xEF\xBC\x91", def}, // full-width digit one
    };
    for (const auto& c : cases) {
        // Each case rewrites the file and reads it through a fresh IniFile, so no case sees
        // another's value.
        writeBytes(path(), QByteArray("[Server]\nPort=") + c.text + "\n");
        EXPECT_EQ(IniFile(path()).readInteger(QStringLiteral("Server"), QStringLiteral("Port"), def), c.expected)
            << '"' << c.text << '"';
    }
    EXPECT_EQ(IniFile(path()).readInteger(QStringLiteral("Server"), QStringLiteral("Missing"), def), def);
}

TEST_F(IniFileTest, StringsAreTrimmedAndBounded)
{
    const QByteArray longValue(3000, 'v');
    // 2046 characters, then a character outside the BMP: its two halves straddle the limit.
    const QByteArray straddling = QByteArray(2046, 's') + "\xF0\x9F\x98\x80" + "tail";
    // Values are trimmed of spaces and tabs at both ends and cut to 2047 UTF-16 code units. When
    // the cut would split a surrogate pair, both halves are dropped, leaving 2046. An empty value
    // returns an empty string, not the default.
    writeBytes(path(), "[S]\nPadded=\t value with inner  blanks \t\nEmpty=\nLong=" + longValue +
                           "\nStraddling=" + straddling + "\n");
    IniFile ini(path());
    EXPECT_EQ(ini.readString(QStringLiteral("S"), QStringLiteral("Padded"), {}),
              QStringLiteral("value with inner  blanks"));
    EXPECT_EQ(ini.readString(QStringLiteral("S"), QStringLiteral("Empty"), QStringLiteral("def")), QString());
    EXPECT_EQ(ini.readString(QStringLiteral("S"), QStringLiteral("Long"), {}), QString(2047, QLatin1Char('v')));
    EXPECT_EQ(ini.readString(QStringLiteral("S"), QStringLiteral("Straddling"), {}), QString(2046, QLatin1Char('s')));
    // The full text stays in the file across a save.
    ini.writeInteger(QStringLiteral("S"), QStringLiteral("N"), 1);
    ASSERT_TRUE(ini.save());
    // The cut applies only to what readString returns; the saved Long line keeps all 3000
    // characters.
    EXPECT_TRUE(readBytes(path()).contains("Long=" + longValue + "\n"));
}

TEST_F(IniFileTest, ValueWithLineBreaksCannotAddKeysOrSections)
{
    IniFile ini(path(QStringLiteral("Local.dat")));
    // Each line break in a written value becomes a space, so the CR LF pair gives two spaces and
    // the lone LF one, and the value stays on a single line.
    ini.writeString(QStringLiteral("Local"), QStringLiteral("LoginID"), QStringLiteral("a\r\n[System]\nDevID=1"));
    ASSERT_TRUE(ini.save());
    IniFile reread(path(QStringLiteral("Local.dat")));
    EXPECT_FALSE(reread.hasKey(QStringLiteral("System"), QStringLiteral("DevID")));
    EXPECT_EQ(reread.readString(QStringLiteral("Local"), QStringLiteral("LoginID"), {}),
              QStringLiteral("a  [System] DevID=1"));
}

TEST_F(IniFileTest, SaveKeepsThePermissionBits)
{
    writeBytes(path(), "[System]\nDevID=1\n");
    const auto mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;
    ASSERT_TRUE(QFile::setPermissions(path(), mode));
    IniFile ini(path());
    ini.writeInteger(QStringLiteral("System"), QStringLiteral("DevID"), 2);
    ASSERT_TRUE(ini.save());
    // Group and other permission bits must survive the save; the owner bits are left out of the
    // comparison.
    EXPECT_EQ(QFileInfo(path()).permissions() &
                  ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
              mode);
    EXPECT_EQ(readBytes(path()), QByteArray("[System]\nDevID=2\n"));
}

TEST_F(IniFileTest, SaveBrokenOffLeavesTheOldFileAndNoTemporaryFile)
{
    const QByteArray original = "[System]\nDevID=1\n; keep me\n";
    writeBytes(path(), original);
    IniFile ini(path());
    // The 4096-character value makes the saved file exceed the 512 bytes allowed inside the block
    // below, so that save returns false.
    ini.writeString(QStringLiteral("Server"), QStringLiteral("IP"), QString(4096, QLatin1Char('x')));
    {
        FileSizeLimit limit(512);
        ASSERT_TRUE(limit.ok());
        EXPECT_FALSE(ini.save());
    }
    EXPECT_EQ(readBytes(path()), original);
    // Only the original file remains in the directory, with no temporary file beside it.
    EXPECT_EQ(entries(), QStringList{QStringLiteral("Config.ini")});

    // The document is still in memory, so the next save can succeed.
    ASSERT_TRUE(ini.save());
    EXPECT_EQ(readBytes(path()), ini.serialize());
    EXPECT_TRUE(readBytes(path()).endsWith("[Server]\nIP=" + QByteArray(4096, 'x') + "\n"));
}

TEST_F(IniFileTest, SaveIntoReadOnlyDirectoryFailsAndKeepsTheOldFile)
{
    const QByteArray original = "[System]\nDevID=1\n";
    writeBytes(path(), original);
    IniFile ini(path());
    ini.writeInteger(QStringLiteral("System"), QStringLiteral("DevID"), 2);
    const auto dirMode = QFile::permissions(m_dir.path());
    // The directory is made read-only, so the save cannot put a new file there; the file and
    // listing must stay unchanged.
    ASSERT_TRUE(QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    bool saved = true;
    {
        const HonourFilePermissions asEveryone;
        ASSERT_TRUE(asEveryone.active());
        saved = ini.save();
    }
    QFile::setPermissions(m_dir.path(), dirMode);
    EXPECT_FALSE(saved);
    EXPECT_EQ(readBytes(path()), original);
    EXPECT_EQ(entries(), QStringList{QStringLiteral("Config.ini")});
}

TEST_F(IniFileTest, FileThatCannotBeReadIsNeverOverwritten)
{
    const QByteArray original = "[System]\nDevID=1\n";
    writeBytes(path(), original);
    // Write-only for its owner, the file cannot be read, so the IniFile starts empty; save then
    // returns false instead of replacing the file with that empty document.
    ASSERT_TRUE(QFile::setPermissions(path(), QFileDevice::WriteOwner));
    {
        const HonourFilePermissions asEveryone;
        ASSERT_TRUE(asEveryone.active());
        IniFile ini(path());
        ini.writeInteger(QStringLiteral("System"), QStringLiteral("DevID"), 2);
        EXPECT_FALSE(ini.save());
    }
    // Read permission is restored so readBytes can check the contents.
    QFile::setPermissions(path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_EQ(readBytes(path()), original);
}

} // namespace
