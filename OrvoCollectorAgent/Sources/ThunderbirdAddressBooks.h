#pragma once
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Sources/SourceContext.h"
#include "OrvoCollectorKit/Formats/VCard4.h"

namespace orvo {

class SQLiteDatabase;

// Thunderbird's own address books in each of its profiles: "abook.sqlite"
// (the personal book), "history.sqlite" (collected addresses) and the books
// added beside them ("abook-N.sqlite"). Each is snapshotted into the staging
// area ("cache" entries, as other applications' databases are), and every
// card is read from the snapshot, never from the live file: the vCard
// Thunderbird keeps for it where it keeps one, else a rendering of its
// properties. A book that cannot be copied or read is a refused entry.
struct ThunderbirdAddressBooks {
    SourceContext context;

    // A book's file: the path its owner knows it by, where it is read, and
    // the identifier its cards are named under ("thunderbird/<profile>/<file>").
    struct Book {
        std::string shown;
        std::string path;
        std::string id;
    };
    std::vector<Book> books() const;
    // The files of each profile that `wanted` picks by their path below the
    // profile ("abook.sqlite", "calendar-data/local.sqlite"), in name order.
    std::vector<Book> profileFiles(const std::vector<std::string>& below, bool (*wanted)(const std::string&)) const;

    // The cards of a book that could not be read, as their locators begin.
    static UnlistedItems cardsOf(const Book& book);
    // A refused entry for a store file that cannot be copied or read, under
    // the given kind's provider.
    static ManifestEntry refused(const SourceContext& context, const std::string& locator, const std::string& code,
                                 std::string_view provider);

    // Appends the snapshots' entries and one contact entry per card.
    void collect(SourceOutput& output) const;

    // The cards of an open book, in the order of their uids; each contact's
    // identifier is `bookID`, "/" and the card's uid as stored, one to one
    // (CalendarSource::locatorPart).
    static std::vector<VCardContact> cards(SQLiteDatabase& db, const std::string& bookID);

    // A contact list of a book: its identifier (`bookID`, "/lists/" and its
    // uid, one to one as a card's: never a card's, whose uid part holds no
    // "/") and the identifiers of its members' cards.
    struct ContactList {
        VCardContact card;
        std::vector<std::string> members;
    };
    // The lists of an open book ("lists" and "list_cards"), in the order of
    // their uids; none in a book without them. Thunderbird keeps no text
    // for a list: each is rendered as a vCard group (KIND:group, its name,
    // nickname and description, a MEMBER per card by its uid).
    static std::vector<ContactList> lists(SQLiteDatabase& db, const std::string& bookID);
};

}  // namespace orvo
