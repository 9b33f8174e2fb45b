/*
 * Makes a percent cell: a rate of 0.755 gives the text "75.50%" and the number 0.755.
 */
#include "common/TableCell.h"

#include <cstdio>

TableCell TableCell::percent(const std::optional<double>& rate)
{
    if (!rate)
        return of({});
    char text[16];
    std::snprintf(text, sizeof text, "%.2f%%", *rate * 100.0);
    return {Kind::Percent, text, *rate};
}
