#pragma once
#include <string>
#include <string_view>

namespace orvo::ODTText {

// The text of an OpenDocument "content.xml": paragraphs and headings as
// lines, text:s as spaces, text:tab as a tab, text:line-break as a line feed.
// Parsed by expat without namespaces or entity expansion; stops collecting at
// `maxBytes`.
std::string text(std::string_view contentXML, std::size_t maxBytes);

}  // namespace orvo::ODTText
