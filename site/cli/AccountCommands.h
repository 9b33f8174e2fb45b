#pragma once

#include "options/SiteOptions.h"

#include <map>
#include <string>
#include <vector>

// vantrel-site admin add|passwd|disable|list: the accounts of the manager's pages (/admin/).
// words start with "admin"; the exit codes are runSiteCommand's.
int accountCommand(const std::vector<std::string>& words, const std::map<std::string, std::string>& extra,
                   const SiteOptions& options);

class Store;

// A name of an account or a wall: 1 to 64 bytes without spaces or control characters.
bool validName(const std::string& name);
// "0001,0002" as a list of branches, sorted and each once; an error text for people when one is
// empty or not a code.
std::string parseBranches(const std::string& list, std::vector<std::string>& out);
// "0001,0002", or "all branches" for none.
std::string branchesText(const std::vector<std::string>& branches);
// A typed branch code that no staff member or device carries is most likely a typing mistake:
// says so on standard error.
void noteUnknownBranches(Store& store, const std::vector<std::string>& branches);
