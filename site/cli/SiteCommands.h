#pragma once

#include "options/SiteOptions.h"

#include <map>
#include <string>
#include <vector>

// The administrator's subcommands (staff, device, backup, purge). words are the positional
// arguments after the program name; extra the options that are not the server's. Returns the
// exit code: 0 done, 1 failed (with a message on standard error), 2 bad usage.
int runSiteCommand(const std::vector<std::string>& words, const std::map<std::string, std::string>& extra,
                   const SiteOptions& options);

// Running as root against a data folder owned by someone else (the service's user), the server
// becomes that user for good, so that what it writes stays the service's.
std::string becomeDataOwner(const std::string& dataDir);

// A password from standard input: one line when it is not a terminal, else a prompt without
// echo (asked twice with confirm). False when it cannot be read or the two differ.
bool readPassword(std::string& password, bool confirm);

// A line that the store's migration tells the person running a command, on standard error.
void printNote(const std::string& text);
// Whether a password about to be set has at least minimum characters; says so on standard error
// when not (and wipes it).
bool longEnough(std::string& password, int minimum);
