// A save reaches the disk: the new file's data, then the folder that holds the rename. Every
// fsync of this test program is seen here on its way to the C library's.
#include "IniTestSupport.h"

#include "shell/IniFile.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <vector>

namespace {

struct Synced
{
    ino_t inode;
    bool folder;
};
std::vector<Synced> g_synced;
bool g_recording = false;

} // namespace

extern "C" int fsync(int fd)
{
    static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    struct stat info = {};
    if (g_recording && ::fstat(fd, &info) == 0)
        g_synced.push_back({info.st_ino, S_ISDIR(info.st_mode)});
    return real(fd);
}

namespace {

using IniSaveSyncTest = IniDirTest;

TEST_F(IniSaveSyncTest, TheFolderIsSyncedAfterTheRename)
{
    writeBytes(path(), "[System]\nDevID=1\n");
    IniFile ini(path());
    ini.writeInteger(QStringLiteral("System"), QStringLiteral("DevID"), 2);
    g_synced.clear();
    g_recording = true;
    const bool saved = ini.save();
    g_recording = false;
    ASSERT_TRUE(saved);

    struct stat file = {}, folder = {};
    ASSERT_EQ(0, ::stat(QFile::encodeName(path()).constData(), &file));
    ASSERT_EQ(0, ::stat(QFile::encodeName(QFileInfo(path()).absolutePath()).constData(), &folder));
    const auto at = [&](ino_t inode, bool isFolder) {
        for (size_t i = 0; i < g_synced.size(); ++i) {
            if (g_synced[i].inode == inode && g_synced[i].folder == isFolder)
                return int(i);
        }
        return -1;
    };
    const int fileSync = at(file.st_ino, false);
    const int folderSync = at(folder.st_ino, true);
    ASSERT_GE(fileSync, 0) << "the new file's data";
    ASSERT_GE(folderSync, 0) << "the folder with the rename";
    EXPECT_LT(fileSync, folderSync);
}

} // namespace
