/*
 * Checks that LineReader, bounded here at 8 bytes, turns appended pieces into whole lines without
 * their line ends however the pieces cut the text. It also checks that the reader reports overlong
 * only when more than the bound has arrived with no line end yet.
 */
#include "shell/LineReader.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(LineReader, WholeLinesFromAnyPiecesWithinTheBound)
{
    struct Case
    {
        const char* what;
        std::vector<QByteArray> pieces;
        std::vector<QByteArray> lines;
        bool overlong;
    };
    // Exactly the bound, 8 bytes with no line end, is still accepted. A ninth byte 'y' with no
    // newline makes the reader overlong, while the same 9 bytes followed by a newline still come
    // out as one line.
    const QByteArray eight(8, 'x');
    const Case cases[] = {
        {"a line in pieces", {"{\"com", "mand\":", "1}\n"}, {"{\"command\":1}"}, false},
        {"two lines in one piece", {"a\nb\n"}, {"a", "b"}, false},
        {"a line end still to come", {"abc"}, {}, false},
        {"an empty line", {"\n"}, {""}, false},
        {"the bound without a line end", {eight}, {}, false},
        {"past the bound without a line end", {eight, "y"}, {}, true},
        {"past the bound, but the line ends", {eight + "y\n"}, {eight + "y"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LineReader reader(8);
        for (const QByteArray& piece : c.pieces)
            reader.append(piece);
        std::vector<QByteArray> lines;
        // takeLine is drained until it yields no value, so every complete line is collected and a
        // text with no line end yields none.
        while (const std::optional<QByteArray> line = reader.takeLine())
            lines.push_back(*line);
        EXPECT_EQ(c.lines, lines);
        EXPECT_EQ(c.overlong, reader.overlong());
    }
}

} // namespace
