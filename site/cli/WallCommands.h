#pragma once

#include <string>
#include <vector>

class Store;

// vantrel-site wall add NAME [--branch B]... | list | revoke NAME: the read-only tokens of the
// wall boards (/admin/wall). words start with "wall"; branches is the --branch list ("" for
// none); siteAddress where a wall's browser reaches the site. The exit codes are runSiteCommand's.
int wallCommand(const std::vector<std::string>& words, const std::string* branches, const std::string& siteAddress,
                Store& store);
