#pragma once

#include <string>

// One server per SQLite data folder: a second would keep pages and presence of its own and each
// would see only its own evaluator pages. The lock is the kernel's (flock on site.lock), so it
// ends with the process however that ends. Commands do not take it: they run beside the server.
class DataFolderLock
{
public:
    DataFolderLock() = default;
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

    // An error text, empty when the folder is now this process's.
    std::string take(const std::string& dataDir);

    static constexpr const char* kFileName = "site.lock";

private:
    int m_fd = -1;
};
