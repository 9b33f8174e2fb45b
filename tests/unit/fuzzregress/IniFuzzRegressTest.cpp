// Config.ini contents that once changed on every save: a line ending in extra CRs in a file
// with LF breaks was written back with a CRLF break, so the next read took the whole file for
// CRLF and the one after rewrote every line.
#include "shell/IniFile.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

QByteArray saveAndReadBack(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    EXPECT_EQ(file.write(bytes), bytes.size());
    file.close();
    IniFile ini(path);
    EXPECT_TRUE(ini.save());
    QFile saved(path);
    EXPECT_TRUE(saved.open(QIODevice::ReadOnly));
    return saved.readAll();
}

struct Case
{
    const char* name;
    QByteArray input;
    QByteArray savedOnce; // null: only the stability is checked
};

class IniLineEndings : public ::testing::TestWithParam<Case>
{
};

TEST_P(IniLineEndings, SavingTwiceWritesWhatTheFirstSaveWrote)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("Config.ini"));
    const QByteArray once = saveAndReadBack(path, GetParam().input);
    if (!GetParam().savedOnce.isNull()) {
        EXPECT_EQ(once, GetParam().savedOnce);
    }
    EXPECT_EQ(saveAndReadBack(path, once), once);
}

// The first is the fuzzer's input as found: GBK-looking bytes, blank lines, NULs, a final "\r\r".
const QByteArray kFound = QByteArray::fromBase64("IKwNIAoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKC"
                                                 "goKCgoKCgoKAAAAAAAAAAAACgoKCgoKCgogAQAAAAAAAAANDQ==");

INSTANTIATE_TEST_SUITE_P(
    FuzzFound, IniLineEndings,
    ::testing::Values(Case{"LfFileWithDoubleCr", QByteArray("[System]\nDevID=7\r\r\n[Server]\nIP=1.2.3.4\n"),
                           QByteArray("[System]\r\nDevID=7\r\n[Server]\r\nIP=1.2.3.4\r\n")},
                      Case{"LastLineEndsInCrs", QByteArray("[System]\nDevID=7\r\r"), QByteArray("[System]\nDevID=7\n")},
                      Case{"AsFound", kFound, QByteArray()}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
