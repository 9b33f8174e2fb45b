#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One cell of an exported table: its text as the CSV writes it, and the kind a spreadsheet's cell
// takes, so that the CSV and the .xlsx of a table are written from the same cells.
struct TableCell
{
    enum class Kind
    {
        Text,
        Integer,
        Percent, // number 0.75 is "75.00%"
        Date,    // text "2026-12-16", a day of the site's calendar
        Time,    // text "2026-12-16 09:00:05", the site's local time
    };

    Kind kind = Kind::Text;
    std::string text;
    double number = 0;

    static TableCell of(std::string text) { return {Kind::Text, std::move(text), 0}; }
    static TableCell integer(int64_t value) { return {Kind::Integer, std::to_string(value), double(value)}; }
    // Blank without a base.
    static TableCell percent(const std::optional<double>& rate);
    static TableCell date(std::string text) { return {Kind::Date, std::move(text), 0}; }
    static TableCell time(std::string text) { return {Kind::Time, std::move(text), 0}; }
};

using TableRow = std::vector<TableCell>;
