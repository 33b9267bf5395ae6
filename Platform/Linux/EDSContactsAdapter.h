#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Sources/ContactsSource.h"

typedef struct _EContact EContact;

namespace orvo {

// The contacts of every address book of the user's Evolution Data Server,
// each with the vCard text the book keeps (and its FN). Only reads. A card
// whose text is not well formed is refused alone, never parsed. A contact's identifier is its book's uid, "/", and its own uid,
// since the same uid may stand in two books. A book that cannot be opened or
// read (or runs out of time) is left out and named by failures(); one whose
// factory ended as it was reached is tried again first. Without the
// service at all, failures() names the whole store ("contacts:").
class EDSContactsAdapter final : public ContactsAdapter {
public:
    // A card whose text is not well formed is never parsed: it is refused
    // alone ("contacts:<book>/<uid>") with this code, the others are read.
    static constexpr const char* unreadableCardCode = "EBADMSG";

    std::vector<VCardContact> contacts() const override;
    std::vector<PIMStoreFailure> failures() const override;
    std::vector<std::string> booksReadWhole() const override;
    // A local book's folder in the service's data, removed with the book.
    std::map<std::string, std::string> bookPaths() const override;

    // A card text as the book sends it, read: checked first (VCardText), and
    // parsed by the library only when it is well formed, whatever its version
    // line; none when it is not. Its uid and the vCard writer's contact, with
    // the text as it came.
    struct Card {
        std::string uid;
        VCardContact contact;
    };
    static std::optional<Card> card(const std::string& text, const std::string& bookUID);

    // One stored contact as the vCard writer's contact. It parses the card:
    // its text must be well formed (VCardText), as card() checks first.
    static VCardContact contact(EContact* stored, const std::string& bookUID);

private:
    mutable std::mutex mutex_;
    mutable std::vector<PIMStoreFailure> failures_;
    mutable std::vector<std::string> readWhole_;
    mutable std::map<std::string, std::string> paths_;
};

}  // namespace orvo
