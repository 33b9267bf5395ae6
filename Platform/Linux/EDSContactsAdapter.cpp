/*
 * Reads every address book of the user's Evolution Data Server into VCardContact values by asking
 * each book's service object for its raw card texts and parsing only those VCardText accepts.
 * contacts() opens the registry and walks each address-book source. For each book it connects,
 * fetches all card texts, then asks again uid by uid for cards that did not parse. It gathers
 * per-book failures, the books read to their end and the local books' folders, then swaps them
 * into the mutex-guarded members. failures(), booksReadWhole() and bookPaths() return copies of
 * what the last contacts() call stored, so they are meaningful only after one.
 */
#include "Platform/Linux/EDSContactsAdapter.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <libebook/libebook.h>

#include "OrvoCollectorKit/Formats/VCardText.h"
#include "Platform/Linux/EvolutionDataServer.h"

namespace orvo {

namespace {

using namespace EvolutionDataServer;

std::string upper(std::string value) {
    // Each byte goes through unsigned char because std::toupper and std::tolower are undefined for
    // negative char values.
    for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return value;
}

std::string lower(std::string value) {
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return value;
}

// The TYPE values of an attribute, upper-cased, without those that only say
// how the value is used (preferred, voice, internet, Evolution's UI slots).
std::vector<std::string> types(EVCardAttribute* attribute) {
    // For TYPE=HOME,PREF,VOICE this gives {"HOME"}; for TYPE=PREF alone it gives nothing, so
    // label() returns none.
    std::vector<std::string> out;
    for (GList* v = e_vcard_attribute_get_param(attribute, EVC_TYPE); v; v = v->next) {
        // Upper-casing first makes the filter and the later set lookups case-insensitive; empty
        // TYPE values are dropped.
        const std::string type = upper(text(static_cast<const char*>(v->data)));
        if (type.empty() || type == "PREF" || type == "VOICE" || type == "INTERNET" || type == "X-EVOLUTION-UI-SLOT")
            continue;
        out.push_back(type);
    }
    return out;
}

// The custom label an item group carries (X-ABLabel), as Apple's exports write it.
std::optional<std::string> groupLabel(EVCard* card, EVCardAttribute* attribute) {
    // A plain attribute (TEL without "item1.") has no group and so no custom label.
    const char* group = e_vcard_attribute_get_group(attribute);
    if (!group || !*group) return std::nullopt;
    // Scans the whole card for an X-ABLabel in the same group, compared case-insensitively; the
    // first one that has a value wins, and a valueless one is passed over.
    for (GList* a = e_vcard_get_attributes(card); a; a = a->next) {
        auto* other = static_cast<EVCardAttribute*>(a->data);
        const char* otherGroup = e_vcard_attribute_get_group(other);
        if (!otherGroup || g_ascii_strcasecmp(otherGroup, group) != 0) continue;
        if (g_ascii_strcasecmp(e_vcard_attribute_get_name(other), "X-ABLabel") != 0) continue;
        if (GList* values = e_vcard_attribute_get_values(other))
            return text(static_cast<const char*>(values->data));
    }
    return std::nullopt;
}

// The address-book label of a value, in the words the vCard writer knows
// (home, work, mobile, home fax...); other types keep their own name.
std::optional<std::string> label(EVCard* card, EVCardAttribute* attribute) {
    // A group's X-ABLabel overrides whatever the TYPE parameters say.
    if (auto custom = groupLabel(card, attribute)) return custom;
    const std::vector<std::string> found = types(attribute);
    if (found.empty()) return std::nullopt;
    // The set serves only membership tests; `found` keeps its order for the joined fallback below.
    const std::set<std::string> set(found.begin(), found.end());
    // FAX is tested first so TYPE=HOME,FAX gives "home fax" rather than "home"; a fax with neither
    // HOME nor WORK is "other fax".
    if (set.contains("FAX")) {
        if (set.contains("HOME")) return "home fax";
        if (set.contains("WORK")) return "work fax";
        return "other fax";
    }
    // CELL outranks HOME and WORK: TYPE=HOME,CELL gives "mobile".
    if (set.contains("CELL")) return "mobile";
    // The first of these, in this order, wins: TYPE=WORK,HOME gives "home".
    for (const char* plain : {"HOME", "WORK", "OTHER", "PAGER"})
        if (set.contains(plain)) return lower(plain);
    // Fallback: every kept type lower-cased and space-joined, with a leading "X-EVOLUTION-" (12
    // characters) cut, e.g. TYPE=PARCEL,POSTAL gives "parcel postal".
    std::string joined;
    for (std::string type : found) {
        if (type.rfind("X-EVOLUTION-", 0) == 0) type.erase(0, 12);
        if (!joined.empty()) joined += ' ';
        joined += lower(type);
    }
    return joined;
}

// An attribute with no values gives an empty string rather than none.
std::string firstValue(EVCardAttribute* attribute) {
    GList* values = e_vcard_attribute_get_values(attribute);
    return values ? text(static_cast<const char*>(values->data)) : std::string();
}

std::string value(EVCardAttribute* attribute, std::size_t index) {
    GList* values = e_vcard_attribute_get_values(attribute);
    // Walks `index` steps along the value list; an index past its end gives an empty string, so a
    // short ADR yields blank parts.
    for (std::size_t i = 0; values && i < index; ++i) values = values->next;
    return values ? text(static_cast<const char*>(values->data)) : std::string();
}

// e_contact_get_const hands back memory the contact owns, so nothing is freed here.
std::string field(EContact* contact, EContactField id) { return text(static_cast<const char*>(e_contact_get_const(contact, id))); }

// A failure of one book; the rest go on.
void note(std::vector<PIMStoreFailure>& failures, const std::string& locator, const EDSError& error) {
    // The failure is recorded under the locator with the error's code; the caller keeps going.
    failures.push_back({locator, error.code()});
}

// The card texts a query gives, as the book sends them, asked of the book's
// own service object: the library's contacts would parse a text that does
// not say "VERSION:3.0" as soon as their text is asked for, before it could
// be checked.
std::vector<std::string> cardTexts(EBookClient* book, const std::string& query, const std::string& what) {
    EClient* client = E_CLIENT(book);
    EClientClass* type = E_CLIENT_GET_CLASS(client);
    // The proxy comes through the client class's get_dbus_proxy hook; a class without the hook, or
    // a null proxy, is an EIO failure.
    GDBusProxy* proxy = type->get_dbus_proxy ? type->get_dbus_proxy(client) : nullptr;
    if (!proxy) throw EDSError("EIO", what + ": the book has no service object");
    // callLimit bounds the call twice: as the D-Bus timeout in milliseconds and through the
    // Deadline's cancellable; failure() builds the error from both.
    const Deadline deadline(callLimit);
    GError* error = nullptr;
    GVariant* reply = g_dbus_proxy_call_sync(
        proxy, "GetContactList", g_variant_new("(s)", query.c_str()), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(callLimit).count()),
        deadline.cancellable(), &error);
    if (!reply) throw failure(error, deadline, what);
    // From here the reply is unreferenced on every path, including the type-check throw below.
    const std::unique_ptr<GVariant, void (*)(GVariant*)> held(reply, g_variant_unref);
    // The expected answer is a tuple holding one array of strings.
    if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(as)"))) throw EDSError("EIO", what + ": an answer of another type");
    std::vector<std::string> out;
    GVariant* list = g_variant_get_child_value(reply, 0);
    const std::size_t count = g_variant_n_children(list);
    out.reserve(count);
    // Each string is copied with its explicit length before its child reference is dropped, since
    // g_variant_get_string points into the variant.
    for (std::size_t i = 0; i < count; ++i) {
        gsize length = 0;
        GVariant* item = g_variant_get_child_value(list, i);
        const gchar* text = g_variant_get_string(item, &length);
        out.emplace_back(text, length);
        g_variant_unref(item);
    }
    g_variant_unref(list);
    return out;
}

}  // namespace

std::optional<EDSContactsAdapter::Card> EDSContactsAdapter::card(const std::string& text, const std::string& bookUID) {
    // A malformed text is never handed to the library; the caller counts the none as a refused
    // card.
    if (VCardText::problem(text)) return std::nullopt;
    // The parsed contact is unreferenced on every return; a text the library cannot turn into a
    // contact gives none.
    const std::unique_ptr<EContact, void (*)(EContact*)> stored(e_contact_new_from_vcard(text.c_str()),
                                                                [](EContact* c) { g_object_unref(c); });
    if (!stored) return std::nullopt;
    // `uid` is the card's bare UID, which contacts() matches against the book's uid list; the
    // contact's identifier carries the book prefix.
    Card out{field(stored.get(), E_CONTACT_UID), contact(stored.get(), bookUID)};
    VCardContact& read = out.contact;
    read.storedText = text;
    if (const char* name = static_cast<const char*>(e_contact_get_const(stored.get(), E_CONTACT_FULL_NAME)))
        read.storedName = std::string(name);
    // The book keeps a card's photo and logo as files of its own.
    for (const EContactField kind : {E_CONTACT_PHOTO, E_CONTACT_LOGO}) {
        // e_contact_get returns an owned copy, freed below whether or not it names a file.
        auto* photo = static_cast<EContactPhoto*>(e_contact_get(stored.get(), kind));
        if (!photo) continue;
        // Only a URI photo names a file; inline image data adds nothing, and a URI that is not a
        // file path gives null and is skipped.
        if (photo->type == E_CONTACT_PHOTO_TYPE_URI && photo->data.uri) {
            if (gchar* file = g_filename_from_uri(photo->data.uri, nullptr, nullptr)) {
                read.storedFiles.emplace_back(file);
                g_free(file);
            }
        }
        e_contact_photo_free(photo);
    }
    return out;
}

VCardContact EDSContactsAdapter::contact(EContact* stored, const std::string& bookUID) {
    // Book "system-address-book" and card UID "abc" give the identifier "system-address-book/abc".
    VCardContact out(bookUID + "/" + field(stored, E_CONTACT_UID));
    EVCard* card = E_VCARD(stored);
    // Either KIND:org or X-ADDRESSBOOKSERVER-KIND:org, in any case, marks an organization; another
    // value leaves the flag as constructed.
    for (const char* kindName : {"KIND", "X-ADDRESSBOOKSERVER-KIND"}) {
        if (EVCardAttribute* kind = e_vcard_get_attribute(card, kindName))
            if (lower(firstValue(kind)) == "org") out.isOrganization = true;
    }
    // The name comes back as an owned EContactName, freed once its five parts are copied.
    if (auto* name = static_cast<EContactName*>(e_contact_get(stored, E_CONTACT_NAME))) {
        out.namePrefix = text(name->prefixes);
        out.givenName = text(name->given);
        out.middleName = text(name->additional);
        out.familyName = text(name->family);
        out.nameSuffix = text(name->suffixes);
        e_contact_name_free(name);
    }
    out.nickname = field(stored, E_CONTACT_NICKNAME);
    out.organization = field(stored, E_CONTACT_ORG);
    out.department = field(stored, E_CONTACT_ORG_UNIT);
    out.jobTitle = field(stored, E_CONTACT_TITLE);

    // In the card's own order, as the book keeps them.
    for (GList* a = e_vcard_get_attributes(card); a; a = a->next) {
        auto* attribute = static_cast<EVCardAttribute*>(a->data);
        const char* name = e_vcard_attribute_get_name(attribute);
        if (!name) continue;
        // Names match case-insensitively; other attributes are ignored here.
        if (g_ascii_strcasecmp(name, EVC_TEL) == 0) {
            out.phones.push_back({label(card, attribute), firstValue(attribute)});
        } else if (g_ascii_strcasecmp(name, EVC_EMAIL) == 0) {
            out.emails.push_back({label(card, attribute), firstValue(attribute)});
        } else if (g_ascii_strcasecmp(name, EVC_URL) == 0) {
            out.urls.push_back({label(card, attribute), firstValue(attribute)});
        } else if (g_ascii_strcasecmp(name, EVC_X_BLOG_URL) == 0) {
            // A blog URL is always labeled "blog", whatever its TYPE says.
            out.urls.push_back({std::string("blog"), firstValue(attribute)});
        } else if (g_ascii_strcasecmp(name, EVC_ADR) == 0) {
            // Post-office box and extended address are street lines too.
            std::string street;
            // ADR:;Suite 5;1 Main St;… gives the street "Suite 5\n1 Main St"; empty parts add no
            // blank line.
            for (std::size_t i : {0u, 1u, 2u}) {
                const std::string line = value(attribute, i);
                if (line.empty()) continue;
                if (!street.empty()) street += '\n';
                street += line;
            }
            out.addresses.push_back(
                {label(card, attribute), street, value(attribute, 3), value(attribute, 4), value(attribute, 5),
                 value(attribute, 6)});
        }
    }

    if (auto* date = static_cast<EContactDate*>(e_contact_get(stored, E_CONTACT_BIRTH_DATE))) {
        // A date lacking month or day is dropped; a year of zero or less leaves the year unset,
        // giving a month-and-day birthday.
        if (date->month >= 1 && date->day >= 1) {
            VCardContact::Birthday birthday;
            if (date->year > 0) birthday.year = static_cast<int>(date->year);
            birthday.month = static_cast<int>(date->month);
            birthday.day = static_cast<int>(date->day);
            out.birthday = birthday;
        }
        e_contact_date_free(date);
    }
    return out;
}

namespace {

// The folder the service keeps a local book's cards in (its built-in book's
// under "system"); none for a book of another backend.
std::optional<std::string> localBookFolder(ESource* source, const std::string& bookUID) {
    // The source is an address-book source, as contacts() picks them by that extension; only the
    // "local" backend keeps a folder here.
    auto* extension = E_SOURCE_BACKEND(e_source_get_extension(source, E_SOURCE_EXTENSION_ADDRESS_BOOK));
    const gchar* backend = e_source_backend_get_backend_name(extension);
    if (!backend || std::string_view(backend) != "local") return std::nullopt;
    const std::string folder = bookUID == "system-address-book" ? "system" : bookUID;
    // A uid that would leave the data folder names no folder of it.
    if (folder.empty() || folder == "." || folder == ".." || folder.find('/') != std::string::npos) return std::nullopt;
    // A book with uid "abc" gives "<user data dir>/addressbook/abc".
    return std::string(e_get_user_data_dir()) + "/addressbook/" + folder;
}

}  // namespace

std::vector<VCardContact> EDSContactsAdapter::contacts() const {
    std::vector<VCardContact> out;
    std::vector<PIMStoreFailure> failed;
    std::vector<std::string> whole;
    std::map<std::string, std::string> paths;
    try {
        // A failure here, before any book, is noted once for the whole store ("contacts:").
        const Registry registry = openRegistry();
        for (const Source& source : sources(registry.get(), E_SOURCE_EXTENSION_ADDRESS_BOOK)) {
            const std::string bookUID = uid(source.get());
            const std::string locator = "contacts:" + bookUID;
            // The contacts of the last try, even a failed one: what was read stays.
            std::vector<VCardContact> bookContacts;
            std::vector<PIMStoreFailure> bookRefused;
            // Worked out once per book; having a folder also marks the book local, which enables
            // the double check for an empty answer.
            const std::optional<std::string> folder = localBookFolder(source.get(), bookUID);
            bool emptied = false;
            try {
                retryingWhileTheFactoryEnds([&] {
                    // Each try starts clean, so only the last try's contacts, refusals and
                    // emptiness count.
                    bookContacts.clear();
                    bookRefused.clear();
                    emptied = false;
                    EClient* client = nullptr;
                    {
                        // The connect gets its own scope, so its Deadline ends before the reads,
                        // and every later call gets a fresh one.
                        const Deadline deadline(callLimit);
                        GError* error = nullptr;
                        client = e_book_client_connect_sync(source.get(), noConnectWait, deadline.cancellable(),
                                                            &error);
                        if (!client) throw failure(error, deadline, "address book " + bookUID + " did not open");
                    }
                    const std::unique_ptr<EClient, void (*)(EClient*)> held(
                        client, [](EClient* c) { g_object_unref(c); });
                    EBookClient* book = E_BOOK_CLIENT(client);
                    // A query for any field containing "" matches every card; its text form is
                    // reused for the full list and the uid list.
                    EBookQuery* query = e_book_query_any_field_contains("");
                    gchar* queryText = e_book_query_to_string(query);
                    e_book_query_unref(query);
                    const std::string everyone = queryText;
                    g_free(queryText);
                    std::vector<std::string> found =
                        cardTexts(book, everyone, "address book " + bookUID + " could not be read");
                    // A local book answers from the cards it keeps here, with
                    // nothing still to be filled in: one answered empty twice
                    // is empty.
                    if (found.empty() && folder) {
                        found = cardTexts(book, everyone, "address book " + bookUID + " could not be read");
                        // Only a local book answered empty twice counts as emptied; one answer
                        // with cards leaves it false.
                        emptied = found.empty();
                    }
                    // The uids of the cards read; a card refused unread names no uid.
                    std::set<std::string> seen;
                    // Counts texts card() refused; with none refused, the per-uid pass is skipped.
                    std::size_t refusedUnnamed = 0;
                    for (const std::string& text : found) {
                        if (auto read = card(text, bookUID)) {
                            seen.insert(read->uid);
                            bookContacts.push_back(std::move(read->contact));
                        } else {
                            ++refusedUnnamed;
                        }
                    }
                    if (refusedUnnamed == 0) return;
                    // Each refused card by the uid the book keeps it under:
                    // the uids the book lists that no card read holds, each
                    // asked for alone the same way (a card asked for by
                    // get_contact comes back rewritten by the service).
                    GSList* uids = nullptr;
                    {
                        const Deadline deadline(callLimit);
                        GError* error = nullptr;
                        if (!e_book_client_get_contacts_uids_sync(book, everyone.c_str(), &uids,
                                                                  deadline.cancellable(), &error))
                            throw failure(error, deadline, "address book " + bookUID + " could not be read");
                    }
                    const std::unique_ptr<GSList, void (*)(GSList*)> heldUIDs(
                        uids, [](GSList* list) { g_slist_free_full(list, g_free); });
                    // Each uid with no card read is asked for alone; a text still refused is named
                    // "contacts:<book>/<uid>" with unreadableCardCode, and `seen` keeps a card
                    // found twice from being added twice.
                    for (GSList* item = uids; item; item = item->next) {
                        const std::string id = text(static_cast<const char*>(item->data));
                        if (seen.contains(id)) continue;
                        EBookQuery* byUID = e_book_query_field_test(E_CONTACT_UID, E_BOOK_QUERY_IS, id.c_str());
                        gchar* byUIDText = e_book_query_to_string(byUID);
                        e_book_query_unref(byUID);
                        const std::string one = byUIDText;
                        g_free(byUIDText);
                        // None when it is gone since the list was read.
                        for (const std::string& text :
                             cardTexts(book, one, "address book " + bookUID + " could not be read")) {
                            if (auto read = card(text, bookUID)) {
                                if (seen.insert(read->uid).second) bookContacts.push_back(std::move(read->contact));
                            } else {
                                bookRefused.push_back({locator + "/" + id, unreadableCardCode});
                            }
                        }
                    }
                });
                // Read to its end; another book answered empty may not be filled yet.
                if (!bookContacts.empty() || !bookRefused.empty() || emptied) whole.push_back(bookUID);
                // Reached only when the tries did not end in an EDSError, so a failed book gets no
                // path.
                if (folder) paths.emplace(bookUID, *folder);
            } catch (const EDSError& e) {
                // The failed book is named, yet its last try's contacts and refusals still flow
                // out below.
                note(failed, locator, e);
            }
            failed.insert(failed.end(), bookRefused.begin(), bookRefused.end());
            out.insert(out.end(), std::make_move_iterator(bookContacts.begin()),
                       std::make_move_iterator(bookContacts.end()));
        }
    } catch (const EDSError& e) {
        note(failed, "contacts:", e);
    }
    // All three results are replaced together under the lock, so the getters never mix two calls'
    // answers.
    std::lock_guard lock(mutex_);
    failures_ = std::move(failed);
    readWhole_ = std::move(whole);
    paths_ = std::move(paths);
    return out;
}

std::map<std::string, std::string> EDSContactsAdapter::bookPaths() const {
    std::lock_guard lock(mutex_);
    // A copy, so callers never hold the guarded map after the lock is released.
    return paths_;
}

std::vector<std::string> EDSContactsAdapter::booksReadWhole() const {
    std::lock_guard lock(mutex_);
    return readWhole_;
}

std::vector<PIMStoreFailure> EDSContactsAdapter::failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

}  // namespace orvo
