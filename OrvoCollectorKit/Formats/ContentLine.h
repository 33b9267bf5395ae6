#pragma once
// Text rules shared by the vCard and iCalendar writers: TEXT escaping,
// parameter quoting, folding to 75 octets, and address-book labels; and the
// one reader of content lines that others wrote (unfolding, and the split
// into name, parameters and value).
// Every rule is byte-exact: the derived items are digested.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::ContentLine {

// TEXT-value form: backslash, comma and semicolon escaped; each line break
// (CR LF, lone CR, lone LF, NEL, U+2028, U+2029) becomes the two characters
// backslash and n; other C0 controls and DEL are dropped.
std::string escapeText(std::string_view text);

// Parameter value: C0 controls, DEL, double quotes and line separators
// dropped; enclosed in double quotes when it holds a colon, semicolon or comma.
std::string quoteParameter(std::string_view value);

// A value written as it is (codes, dates, words chosen by the sources):
// C0 controls, DEL and line separators dropped, so that no value can start a
// content line of its own. Values of the expected form pass unchanged.
std::string verbatim(std::string_view value);

// Folds one content line to lines of at most 75 octets (continuations begin
// with one space) and ends it with CR LF. Never cuts a UTF-8 sequence; line
// breaks in the input are dropped, the writers only pass escaped values.
std::string fold(std::string_view line);

// A text of content lines already written (folded or not, ending in CR LF,
// LF or CR) with each line unfolded and folded again by fold(): what
// another writer made, in this writer's lines. Empty lines are dropped.
std::string refold(std::string_view text);

// The logical lines of a text of content lines: lines end in CR LF, LF or
// CR; a line beginning with a space or a tab continues the line before it
// (that one character dropped); empty lines are left out, so a continuation
// after one continues the line before it. A continuation with no line
// before it is a line of its own, its space kept.
std::vector<std::string> unfold(std::string_view text);

// Whether two property or parameter names are the same: names compare
// without regard to ASCII case.
bool sameName(std::string_view a, std::string_view b) noexcept;

// One logical line split at ";" and at the first ":" outside double quotes.
struct Parts {
    std::string name;  // as written
    // Each "name=value" part after the name, both as written (a value's
    // double quotes kept); a part without "=" is not one.
    std::vector<std::pair<std::string, std::string>> parameters;
    std::string value;  // after the first ":" outside double quotes; empty when none
    // The name and every parameter name are names (letters, digits, "-"),
    // every part has its "=", and a ":" outside double quotes ends them.
    bool wellFormed = false;

    // The value of the last parameter of that name (in any case), as written.
    std::optional<std::string> parameter(std::string_view name) const;
};
Parts split(std::string_view line);

// A parameter value without the double quotes around it, if it has them.
std::string unquoted(std::string_view value);

// The label proper of a built-in label written between "_$!<" and ">!$_";
// other labels unchanged; none for no label or the empty label.
std::optional<std::string> unwrapLabel(const std::optional<std::string>& label);

// vCard TYPE values of a label (telephone numbers when isPhone, else e-mail
// addresses, postal addresses and URLs): a list (possibly empty, meaning no
// TYPE parameter), or none for a custom label.
std::optional<std::vector<std::string>> typeValues(const std::optional<std::string>& label, bool isPhone);

}  // namespace orvo::ContentLine
