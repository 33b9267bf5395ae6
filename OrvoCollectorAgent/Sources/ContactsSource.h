#pragma once
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorAgent/Sources/PIMStoreFailure.h"
#include "OrvoCollectorAgent/Sources/SourceContext.h"
#include "OrvoCollectorKit/Formats/VCard4.h"

namespace orvo {

// Where contacts come from. The platform's address book stands behind it
// where there is one; throws PIMAccessError when access is refused.
class ContactsAdapter {
public:
    virtual ~ContactsAdapter() = default;
    // Every contact, in the store's own order.
    virtual std::vector<VCardContact> contacts() const = 0;
    // The address books the last contacts() call could not read, each told
    // to the firm as a refused entry instead of vanishing from the walk.
    virtual std::vector<PIMStoreFailure> failures() const { return {}; }
    // The address books (the part of their cards' identifiers before the
    // first "/") the last contacts() call read whole: every card listed or
    // refused by name, and at least one card answered. A card of such a book
    // that the walk did not list is no longer in it.
    virtual std::vector<std::string> booksReadWhole() const { return {}; }
    // By book, what each book the last contacts() call read is on this
    // computer (the folder a local book is kept in), where it is known.
    virtual std::map<std::string, std::string> bookPaths() const { return {}; }
};

// Each contact rendered as a vCard 4 file in the staging area, one derived
// entry per contact.
struct ContactsSource {
    SourceContext context;
    std::shared_ptr<const ContactsAdapter> store;

    static constexpr std::string_view provider = "contacts";

    // Throws what the adapter throws, and StagingError when a file cannot
    // be written.
    SourceOutput collect() const;

    // Stages one contact (its stored text, else its rendering) and appends
    // its entry, located "contacts:" and its identifier, then a "file" entry
    // for each file its text names (its parent the contact's entry). Throws
    // StagingError.
    static void stage(const SourceContext& context, const VCardContact& contact, SourceOutput& output);
};

}  // namespace orvo
