#pragma once
// Contacts as vCard 4.0 text: the content of derived contact items.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// A value with its address-book label (possibly a wrapped built-in label).
struct VCardLabeled {
    std::optional<std::string> label;
    std::string value;

    friend bool operator==(const VCardLabeled&, const VCardLabeled&) = default;
};

struct VCardAddress {
    std::optional<std::string> label;
    std::string street;
    std::string city;
    std::string region;
    std::string postalCode;
    std::string country;

    friend bool operator==(const VCardAddress&, const VCardAddress&) = default;
};

struct VCardContact {
    struct Birthday {
        std::optional<int> year;
        int month = 0;
        int day = 0;

        friend bool operator==(const Birthday&, const Birthday&) = default;
    };

    explicit VCardContact(std::string identifierValue) : identifier(std::move(identifierValue)) {}

    std::string identifier;
    bool isOrganization = false;
    std::string namePrefix;
    std::string givenName;
    std::string middleName;
    std::string familyName;
    std::string nameSuffix;
    std::string nickname;
    std::string organization;
    std::string department;
    std::string jobTitle;
    std::vector<VCardLabeled> phones;
    std::vector<VCardLabeled> emails;
    std::vector<VCardLabeled> urls;
    std::vector<VCardAddress> addresses;
    std::optional<Birthday> birthday;
    std::optional<std::string> note;
    // Further properties the store keeps that no field above holds, each a
    // content line already written (unfolded, its value escaped): written
    // as they are, folded, before the end of the card.
    std::vector<std::string> otherLines;
    // The vCard as the store keeps it, when the store keeps text (staged as
    // it is instead of a rendered form), and the display name the store
    // keeps (the FN of either form, not one made from the name's parts).
    std::optional<std::string> storedText;
    std::optional<std::string> storedName;
    // Files the stored text names instead of holding them (a photo or logo
    // the store keeps beside the card), collected with the card.
    std::vector<std::string> storedFiles;

    // The name of the FN property.
    std::string displayName() const;

    // Two contacts are equal when they render to the same text.
    friend bool operator==(const VCardContact& a, const VCardContact& b);
};

namespace VCard4 {

inline constexpr std::string_view format = "quintar-vcard/4";

// The complete vCard: folded content lines, each ending in CR LF.
std::string render(const VCardContact& contact);

}  // namespace VCard4

}  // namespace orvo
