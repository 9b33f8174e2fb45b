/*
 * Walks the document's bytes once and returns the first bound it crosses as the fault's text, or
 * empty when it crosses none. Comments, CDATA sections and runs of text count one node each. Each
 * start tag counts one node plus one for every attribute. Nesting goes up on a start tag and down
 * on an end tag or a self-closing tag.
 */
#include "staff/XmlBounds.h"

namespace {

bool startsWith(std::string_view text, size_t at, std::string_view prefix)
{
    return text.substr(at, prefix.size()) == prefix;
}

} // namespace

std::string XmlBounds::check(std::string_view d) const
{
    size_t nodes = 0;
    size_t depth = 0;
    bool textRun = false;
    // Counts and tests in one step: it is false once the count passes the bound, so with nodes at
    // 256 the 257th node is refused.
    auto node = [&] { return ++nodes <= this->nodes; };
    const std::string tooMany = "The request has more than " + std::to_string(this->nodes) + " XML nodes.";
    size_t i = 0;
    while (i < d.size()) {
        if (d[i] != '<') {
            // A run of text counts once however long it is, since textRun stays true until the
            // next '<'.
            if (!textRun && !node())
                return tooMany;
            textRun = true;
            ++i;
            continue;
        }
        textRun = false;
        // Markup whose inside is not elements: skipped to its end, counted once.
        auto skipTo = [&](std::string_view end) {
            const size_t at = d.find(end, i);
            // An unclosed comment, section or tag runs to the document's end instead of being
            // refused; the parser judges it afterwards.
            i = at == std::string_view::npos ? d.size() : at + end.size();
        };
        if (startsWith(d, i, "<!--")) {
            if (!node())
                return tooMany;
            skipTo("-->");
            continue;
        }
        if (startsWith(d, i, "<![CDATA[")) {
            if (!node())
                return tooMany;
            skipTo("]]>");
            continue;
        }
        // Tested after the comment and CDATA prefixes, so only the other "<!" markup, a document
        // type declaration among it, is refused here.
        if (startsWith(d, i, "<!"))
            return "For security reasons DTD is prohibited in this XML document.";
        if (startsWith(d, i, "<?")) {
            // Processing instructions, the XML declaration among them, are skipped without being
            // counted.
            skipTo("?>");
            continue;
        }
        if (startsWith(d, i, "</")) {
            // The test keeps a stray end tag from wrapping the unsigned depth below zero.
            if (depth > 0)
                --depth;
            skipTo(">");
            continue;
        }
        // A start tag: its attributes are its '=' outside quoted values.
        if (!node())
            return tooMany;
        // With depth at 16, the 17th element open at once is refused.
        if (++depth > this->depth)
            return "The request's XML is nested deeper than " + std::to_string(this->depth) + " elements.";
        size_t attributes = 0;
        char quote = 0;
        bool empty = false;
        for (++i; i < d.size(); ++i) {
            const char c = d[i];
            // Inside a quoted value an '=' or '>' neither counts as an attribute nor ends the tag.
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '=') {
                if (++attributes > attributesPerElement)
                    return "An element of the request has more than " + std::to_string(attributesPerElement) +
                           " attributes.";
                if (!node())
                    return tooMany;
            } else if (c == '>') {
                // "<a/>" takes back the depth it added, since no end tag will follow.
                empty = d[i - 1] == '/';
                ++i;
                break;
            }
        }
        if (empty)
            --depth;
    }
    return {};
}
