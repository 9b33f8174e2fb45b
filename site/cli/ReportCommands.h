#pragma once

#include "options/SiteOptions.h"

#include <map>
#include <string>
#include <vector>

// The subcommands of the reports: "export ratings|report" (CSV on standard output) and
// "rollups rebuild|check". As runSiteCommand: words from the command's name on, the exit code.
int runReportCommand(const std::vector<std::string>& words, const std::map<std::string, std::string>& extra,
                     const SiteOptions& options);
