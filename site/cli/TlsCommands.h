#pragma once

#include "options/SiteOptions.h"

#include <string>
#include <vector>

// `tls fingerprint` and `tls spki`: the two values an administrator compares or pastes, each
// alone on one line of standard output so that a script can take it as it stands.
int tlsCommand(const std::vector<std::string>& words, const SiteOptions& options);
