#pragma once

#include <span>

// The numbered forward migrations of each backend, the .sql files of site/store/migrations built
// into the program (Embed.cmake). Migration N takes a database from schema version N-1 to N; a
// released file never changes, a new schema is a new file in each folder.
struct Migration
{
    int version = 0;
    const char* file = ""; // "sqlite/0001_directory.sql"
    const char* sql = "";
};

// In order of version, the first being 1: the last one's version is the schema this build writes.
std::span<const Migration> sqliteMigrations();
std::span<const Migration> postgresMigrations();
