#pragma once

#include "store/Store.h"

#include <string>
#include <vector>

// Reads a staff list in CSV (a header row naming its columns in any order: the staff fields'
// columns, login, work_no and name among them, and password; UTF-8, with or without a BOM, or GBK
// as Excel writes it on a Chinese Windows). A row of a member who exists already sets only the
// columns the header names. Every bad row is reported with its line number; rows come back only
// when there is none.
class StaffImport
{
public:
    struct Row
    {
        int line = 0;
        StaffImportRow data;
        std::string password; // empty: leaves the account without one (or keeps the one it has)
    };

    // photoDir empty: no photos; otherwise <login>.jpg in it, checked as a JPEG.
    // existing: the directory's staff and departments, which the rows must agree with.
    static std::vector<Row> read(const std::string& text, const std::string& photoDir,
                                 const std::vector<StaffMember>& existing, std::vector<std::string>& errors,
                                 const std::vector<NamedCode>& departments = {});

    // Splits CSV text into records of fields (RFC 4180 quoting), each with the line it starts on.
    struct Record
    {
        int line = 0;
        std::vector<std::string> fields;
    };
    static std::vector<Record> parseCsv(const std::string& text, std::string& error);

    // The text as UTF-8: a BOM removed; not valid UTF-8 is taken as GBK. Empty optional: neither.
    static bool toUtf8(std::string& text);
};
