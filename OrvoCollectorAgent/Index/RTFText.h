#pragma once
#include <string>
#include <string_view>

namespace orvo::RTFText {

// The plain text of an RTF document: paragraphs and line breaks as line
// feeds, \uN and \'hh characters decoded (code page 1252), destinations such
// as font tables, pictures and document information skipped. Bounded: group
// nesting beyond a fixed depth is skipped, and the work is linear in the input.
std::string text(std::string_view rtf);

}  // namespace orvo::RTFText
