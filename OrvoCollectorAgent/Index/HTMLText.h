#pragma once
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace orvo::HTMLText {

// The named character references known (by lower-cased name) and their replacements.
const std::map<std::string, std::string, std::less<>>& entities();
// The tag names that start a new line, opening or closing.
const std::set<std::string, std::less<>>& blockTags();

// HTML reduced to text lines: tags dropped (block tags start a new line),
// script and style elements dropped with their content, the few named and all
// numeric character references resolved, lines trimmed, empty lines dropped.
// Linear in the length of the text.
std::string strip(std::string_view html);

}  // namespace orvo::HTMLText
