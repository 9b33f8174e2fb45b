// Saves Config.ini in the working directory again and again, alternating between two complete
// sets of values, so that a test can SIGKILL it at any moment and then check that the file is
// always one whole set. Prints "ready" once the first save is done.
#include "shell/IniOptUnit.h"

#include <QString>

#include <cstdio>

int main()
{
    TIniOpt sets[2];
    for (int i = 0; i < 2; ++i) {
        TIniOpt& opt = sets[i];
        opt.DevID = 100 + i;
        // A long value makes each save take long enough to be caught in the middle.
        opt.ServerIP = QString(4000, QLatin1Char(i == 0 ? 'a' : 'b'));
        opt.ServerPort = 60000 + i;
        opt.AppraiseKey = 0x4070 + i;
        opt.WelcomeKey = 0x4071 + i;
        opt.NoticeKey = 0x4072 + i;
        opt.PauseKey = 0x4073 + i;
    }
    const QString path = ConfigFilePath();
    sets[0].SaveToFile(path);
    std::printf("ready\n");
    std::fflush(stdout);
    for (unsigned long n = 1;; ++n)
        sets[n % 2].SaveToFile(path);
}
