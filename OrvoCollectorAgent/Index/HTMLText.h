#pragma once
#include <string>
#include <string_view>

namespace orvo::HTMLText {

// HTML reduced to text lines: tags dropped (block tags start a new line),
// script and style elements dropped with their content, the few named and all
// numeric character references resolved, lines trimmed, empty lines dropped.
// Linear in the length of the text.
std::string strip(std::string_view html);

}  // namespace orvo::HTMLText
