#pragma once
// WhatsApp chat-export text: line parsing, attachment names, chat-file
// detection and the chat summary. Pure functions over text; no files.
// Times are the exporting phone's local times as written; none is converted.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::WhatsAppChat {

struct Line {
    std::string dialect;            // "ios" (bracketed) or "android" (dash)
    std::array<int, 3> date{};      // the date fields in written order; 0 when not ASCII digits
    std::string local;              // fields joined by "/", a space, the time as written
    std::optional<std::string> sender;  // absent on a system line
    std::string text;

    friend bool operator==(const Line&, const Line&) = default;
};

// Who sent the last message naming an attachment, and when.
struct Reference {
    std::optional<std::string> sender;
    std::string local;

    friend bool operator==(const Reference&, const Reference&) = default;
};

// Attachment names with their references. Canonically equivalent names are
// one name (kept as first written); iteration is in ascending order of the
// names' canonically composed forms.
class ReferenceTable {
public:
    struct Item {
        std::string name;
        Reference reference;
    };

    // Sets the reference of the name, replacing that of an equivalent name.
    void set(const std::string& name, Reference reference);
    const Reference* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    std::vector<std::string> names() const;

    auto begin() const { return items_.begin(); }  // pairs of (composed name, Item)
    auto end() const { return items_.end(); }

private:
    std::map<std::string, Item> items_;  // keyed by the NFC form
};

struct Summary {
    std::optional<std::string> dialect;      // of the first parsed line
    std::string dateOrder = "ambiguous";     // "ymd", "dmy", "mdy" or "ambiguous"
    std::vector<std::string> participants;   // distinct senders, ascending
    std::int64_t messageCount = 0;
    std::int64_t systemCount = 0;
    std::optional<std::string> firstLocal;
    std::optional<std::string> lastLocal;
    ReferenceTable referenced;

    // The attachment names, ascending.
    std::vector<std::string> referencedNames() const { return referenced.names(); }

    // Every field compared; the references by their names only.
    friend bool operator==(const Summary& a, const Summary& b);
};

// One chat line, or none when the line is in neither form.
std::optional<Line> parseLine(std::string_view line);

// The file name of the attachment that a message text names, or none.
std::optional<std::string> attachmentName(std::string_view text);

// Whether an archive member is the chat text of an export, from its name and
// the beginning of its text.
bool isChatFile(std::string_view memberName, std::string_view leadingText);

// Lines split at LF and at CR LF; empty lines kept, a final line end yields a
// last empty line; a lone CR does not split.
std::vector<std::string_view> splitLines(std::string_view text);

Summary summarize(std::string_view text);
Summary summarizeLines(const std::vector<std::string_view>& lines);
Summary summarizeLines(const std::vector<std::string>& lines);

}  // namespace orvo::WhatsAppChat
