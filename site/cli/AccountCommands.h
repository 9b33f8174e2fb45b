#pragma once

#include "options/SiteOptions.h"

#include <map>
#include <string>
#include <vector>

// vantrel-site admin add|passwd|disable|list: the accounts of the manager's pages (/admin/).
// words start with "admin"; the exit codes are runSiteCommand's.
int accountCommand(const std::vector<std::string>& words, const std::map<std::string, std::string>& extra,
                   const SiteOptions& options);
