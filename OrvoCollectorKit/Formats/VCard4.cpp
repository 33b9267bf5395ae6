/*
 * Renders a contact as vCard 4.0 text. A Writer collects folded lines and numbers the item groups
 * it makes for custom labels. render() feeds it the contact's properties in a fixed order, taking
 * FN from the stored name or displayName(). Equality compares the rendered text together with the
 * stored text and name.
 */
#include "OrvoCollectorKit/Formats/VCard4.h"

#include <cstdio>

#include "OrvoCollectorKit/Formats/ContentLine.h"

namespace orvo {

namespace {

std::string joinedWith(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

class Writer {
public:
    void line(std::string text) { out_ += ContentLine::fold(text); }

    // A property with a label: TYPE parameter, no parameter, or an item group
    // with an X-ABLabel line for a custom label.
    void labelled(std::string_view property, const std::string& value, const std::optional<std::string>& label,
                  bool isPhone) {
        // There are three outcomes. A non-empty list becomes a TYPE parameter. An empty list gives
        // a bare property. No list at all puts the label in X-ABLabel within a group of its own.
        const auto types = ContentLine::typeValues(label, isPhone);
        if (types && !types->empty()) {
            line(std::string(property) + ";TYPE=" + ContentLine::quoteParameter(joinedWith(*types, ",")) + ":" + value);
        } else if (types) {
            line(std::string(property) + ":" + value);
        } else {
            // The counter belongs to this Writer, so groups run item1, item2 and so on within one
            // card.
            const std::string group = "item" + std::to_string(++groupCounter_);
            line(group + "." + std::string(property) + ":" + value);
            line(group + ".X-ABLabel:" + ContentLine::escapeText(ContentLine::unwrapLabel(label).value_or("")));
        }
    }

    std::string take() { return std::move(out_); }

private:
    std::string out_;
    int groupCounter_ = 0;
};

// A year-less birthday begins with "--": month 3, day 7 gives "--0307". With a year, its four
// digits come first.
std::string birthdayText(const VCardContact::Birthday& b) {
    char buf[64];
    std::string out;
    if (b.year) {
        std::snprintf(buf, sizeof buf, "%04d", *b.year);
        out += buf;
    } else {
        out += "--";
    }
    std::snprintf(buf, sizeof buf, "%02d%02d", b.month, b.day);
    out += buf;
    return out;
}

}  // namespace

std::string VCardContact::displayName() const {
    // Non-empty parts are joined with single spaces. A person with such a name gets it; otherwise
    // the organization, then the joined name even for an organization, then the first email, then
    // an empty string.
    std::string name;
    for (const std::string* part : {&namePrefix, &givenName, &middleName, &familyName, &nameSuffix}) {
        if (part->empty()) continue;
        if (!name.empty()) name += ' ';
        name += *part;
    }
    if (!isOrganization && !name.empty()) return name;
    if (!organization.empty()) return organization;
    if (!name.empty()) return name;
    if (!emails.empty()) return emails.front().value;
    return {};
}

bool operator==(const VCardContact& a, const VCardContact& b) {
    return VCard4::render(a) == VCard4::render(b) && a.storedText == b.storedText && a.storedName == b.storedName;
}

namespace VCard4 {

std::string render(const VCardContact& c) {
    using ContentLine::escapeText;
    Writer w;
    w.line("BEGIN:VCARD");
    w.line("VERSION:4.0");
    // VALUE=text lets an identifier that is not a URI stand as the UID.
    w.line("UID;VALUE=text:" + escapeText(c.identifier));
    w.line(std::string("KIND:") + (c.isOrganization ? "org" : "individual"));
    w.line("FN:" + escapeText(c.storedName.value_or(c.displayName())));
    // N is always written with its five components, giving "N:;;;;" when all are empty.
    w.line("N:" + escapeText(c.familyName) + ";" + escapeText(c.givenName) + ";" + escapeText(c.middleName) + ";" +
           escapeText(c.namePrefix) + ";" + escapeText(c.nameSuffix));
    if (!c.nickname.empty()) w.line("NICKNAME:" + escapeText(c.nickname));
    if (!c.organization.empty() || !c.department.empty()) {
        std::string org = "ORG:" + escapeText(c.organization);
        if (!c.department.empty()) org += ";" + escapeText(c.department);
        w.line(std::move(org));
    }
    if (!c.jobTitle.empty()) w.line("TITLE:" + escapeText(c.jobTitle));
    // VALUE=text is part of the property string, so any TYPE parameter follows it.
    for (const auto& phone : c.phones) w.labelled("TEL;VALUE=text", escapeText(phone.value), phone.label, true);
    for (const auto& email : c.emails) w.labelled("EMAIL", escapeText(email.value), email.label, false);
    for (const auto& a : c.addresses) {
        // The two leading empty components are the post-office box and extended address, which the
        // contact does not hold.
        const std::string value = ";;" + escapeText(a.street) + ";" + escapeText(a.city) + ";" + escapeText(a.region) +
                                  ";" + escapeText(a.postalCode) + ";" + escapeText(a.country);
        w.labelled("ADR", value, a.label, false);
    }
    for (const auto& url : c.urls) w.labelled("URL", escapeText(url.value), url.label, false);
    if (c.birthday) w.line("BDAY:" + birthdayText(*c.birthday));
    if (c.note && !c.note->empty()) w.line("NOTE:" + escapeText(*c.note));
    // Lines already escaped by the store go out as given, after every field and before END.
    for (const std::string& other : c.otherLines) w.line(other);
    w.line("END:VCARD");
    return w.take();
}

}  // namespace VCard4

}  // namespace orvo
