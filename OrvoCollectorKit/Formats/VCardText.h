#pragma once
// A vCard text from an address book, checked before a library parses it.
// Address-book libraries read their cards with hand-made scanners that trust
// the text (an escape that runs into the end of the text reads past it), so a
// card from a remote book reaches them only when it is well formed.
#include <optional>
#include <string>
#include <string_view>

namespace orvo::VCardText {

// Why the text is not a well-formed vCard, in plain words; none when it is
// one. Well formed: valid UTF-8 without control characters other than tab and
// the line breaks; lines ending in CR LF or LF (a CR alone ends none); a line
// beginning with a space or tab continues the one before (never an empty
// one), and a quoted-printable value ending in "=" continues into the next
// line; every line (so unfolded) empty or a content line: an optional group
// and ".", a name of letters, digits, "-" and "_", parameters (";" name, then
// "=" and values separated by ",", plain or in double quotes), ":" and a
// value in which every backslash escapes a character; "BEGIN:VCARD" first
// and "END:VCARD" last (neither anywhere else).
std::optional<std::string> problem(std::string_view text);

}  // namespace orvo::VCardText
