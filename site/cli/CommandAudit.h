#pragma once

#include <string>
#include <vector>

class Store;

// What the commands change goes into the audit log beside what the pages change: by the system
// user who ran the command, at the address "命令行", so that a change made on the server itself is
// as visible to the managers as one made on the pages.
class CommandAudit
{
public:
    static constexpr const char* kAddress = "命令行";

    // The user who ran the command: the real user (not the data folder's owner the command may act
    // as), with the user sudo was run by when root runs it through sudo.
    static std::string operatorName();
    static void record(Store& store, const std::string& action, const std::string& detail = {});
    // Branches as the log says them: "0001、0002", or "全部机构" for none.
    static std::string branchesText(const std::vector<std::string>& branches);
};
