/*
 * Takes an exclusive, non-blocking flock on the lock file in the data folder and keeps the
 * descriptor open until destruction, when close releases the lock.
 */
#include "server/DataFolderLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

DataFolderLock::~DataFolderLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::string DataFolderLock::take(const std::string& dataDir)
{
    const std::string path = (dataDir.empty() ? std::string(".") : dataDir) + "/" + kFileName;
    // O_NOFOLLOW refuses a symbolic link at the path; O_CLOEXEC keeps the descriptor out of child
    // processes.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0)
        return "cannot open " + path + ": " + std::strerror(errno);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved before close, which may change it.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return "another vantrel-site serves the data folder " + dataDir +
                   " already (one server per data folder; commands run beside it)";
        return "cannot lock " + path + ": " + std::strerror(error);
    }
    m_fd = fd;
    return {};
}
