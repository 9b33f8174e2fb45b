#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A look at the bytes of an XML document before any parser builds anything from them: the
// counts that make a parser's work grow faster than the document (attributes of one element,
// which libxml2 compares with each other, nesting, nodes) and a document type declaration, which
// SOAP forbids and whose entities expand. A document within the bounds costs a parser time in
// proportion to its size.
struct XmlBounds
{
    std::size_t attributesPerElement = 16;
    std::size_t depth = 16;
    std::size_t nodes = 256; // elements, attributes, runs of text, comments

    // Empty when the document keeps to the bounds; else why not, for the fault's text. Not a
    // check of well-formedness: the parser judges that afterwards.
    std::string check(std::string_view document) const;
};
