#include "cli/DataOwner.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

bool DataOwner::s_acting = false;
unsigned DataOwner::s_uid = 0;
unsigned DataOwner::s_gid = 0;

std::string DataOwner::actAs(const std::string& dataDir)
{
    if (geteuid() != 0 || dataDir.empty())
        return {};
    struct stat info
    {
    };
    if (stat(dataDir.c_str(), &info) != 0 || info.st_uid == 0)
        return {};
    // The group first: once the user is not root it may not change it.
    if (setgroups(0, nullptr) != 0 || setegid(info.st_gid) != 0 || seteuid(info.st_uid) != 0)
        return "cannot become the owner of " + dataDir + ": " + std::strerror(errno);
    s_acting = true;
    s_uid = info.st_uid;
    s_gid = info.st_gid;
    return {};
}

DataOwner::Invoker::Invoker()
{
    if (s_acting && (seteuid(0) != 0 || setegid(0) != 0)) {
        std::fprintf(stderr, "vantrel-site: cannot act as root again: %s\n", std::strerror(errno));
        std::exit(1);
    }
}

DataOwner::Invoker::~Invoker()
{
    // Back to the owner, or nothing more is done: work on the database as root would leave files
    // there the service cannot write.
    if (s_acting && (setegid(s_gid) != 0 || seteuid(s_uid) != 0)) {
        std::fprintf(stderr, "vantrel-site: cannot act as the data folder's owner again: %s\n", std::strerror(errno));
        std::_Exit(1);
    }
}
