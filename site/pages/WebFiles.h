#pragma once

#include <cstddef>
#include <string>

// The pages' files (site/web), built into the program so that what it serves always matches it.
struct WebFile
{
    const char* path; // "/evaluator/index.html"
    const char* contentType;
    const char* data;
    std::size_t size;
};

extern const char* const kWebVersion;
const WebFile* findWebFile(const std::string& path);
