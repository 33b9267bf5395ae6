// vCard texts from address books, read as the product reads a card the book
// sends: the check first, then the library's parse of a card that passed it
// (EDSContactsAdapter::card). The check ends on every input, and a card it
// passes has the form it promises: valid UTF-8 without NUL, no carriage
// return without a line feed, and no escape (a backslash, or a
// quoted-printable "=") that only line breaks and white space follow to the
// end of the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "OrvoCollectorKit/Formats/VCardText.h"
#include "OrvoCollectorKit/Wire/UTF8.h"
#include "Platform/Linux/EDSContactsAdapter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool passed = !orvo::VCardText::problem(text);
    const auto card = orvo::EDSContactsAdapter::card(text, "book");
    if (card && !passed) __builtin_trap();
    if (!passed) return 0;
    if (!orvo::UTF8::isValid(text)) __builtin_trap();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) __builtin_trap();
        if (text[i] == '\0') __builtin_trap();
    }
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    if (end == 0 || text[end - 1] == '\\' || text[end - 1] == '=') __builtin_trap();
    if (card && card->contact.storedText != text) __builtin_trap();
    return 0;
}
