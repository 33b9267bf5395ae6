#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvoCollectorAgent/Runtime/SecretStore.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"

namespace orvo {

class FileSecretStore;
}  // namespace orvo

struct _GList;

namespace orvo {

// The system's secret store on Linux: the Secret Service of the session bus
// (through libsecret), one item per name with the attributes "service",
// "account" (the name), "access_group" and "folder_mark" (the state folder's
// own mark, kept in its queue: keyItemsBy), labelled "Quintar Collector", in
// the default collection. A store not told a mark (before an enrollment
// recorded one) for a queue of an earlier release (keyItemsByPath) keys its
// items by "state_folder", the folder's resolved path, as the previous
// release did; the release before named no folder. Told neither, the folder
// has no queue and its items carry a mark no older item has. Older items,
// and another mark's while the folder holds none under its own, are taken
// over only where proved to be this folder's device's (takeOverOlderItems),
// once: a mark whose items were taken is left a word naming the taker
// (itemsTakenName), and a folder under it takes nothing back; one deleted by another process taking them over at the same time is
// looked for again, never a failure. Nothing ever
// prompts the user: a locked item or collection fails with
// `interactionNotAllowed`, a missing default collection with
// `noDefaultKeychain`.
//
// Each call gives the Secret Service a few seconds: one that keeps its bus
// name and answers nothing (a stopped daemon) is then said as not answering,
// as no Secret Service is, and the call's D-Bus messages are cancelled, so
// the next call asks anew.
//
// Kept to one place (keepIn: what the enrollment recorded), the store uses
// that place alone: kept to the keyring, no session bus, no Secret Service or
// a failed call is `notAvailable`, and a name is missing only when the
// keyring answered with its default collection unlocked; kept to the file
// store (useFallback, after an enrollment found no keyring that could keep
// the probe), the keyring is never read. The log says once that the file
// store is used.
//
// Kept to either place (keepInEither: an enrollment that recorded none), a
// read asks the keyring and the file store, and a name is missing only when
// each answered without it: a keyring that is locked or does not answer is
// said as such where the file store does not hold the name either.
//
// A call that fails for want of an answer on the Secret Service kept from an
// earlier call (the bus or the daemon restarted since) is made once more on
// a new one, over a new bus connection; the bus going away never ends the
// process.
//
// Not told a place (nothing enrolled yet), it falls back as it always did:
// where no Secret Service answers, the secrets are files in the state folder
// (FileSecretStore); a name missing from the Secret
// Service is looked up in the file store, the next write moves it, and a
// delete removes it from both.
//
// Copies share their state. The trusted-application list is kept for the
// programs' bundle rule; the Secret Service has no per-application access
// list, so it grants nothing here.
class KeychainSecretStore final : public SecretStore {
public:
    static constexpr std::string_view defaultService = "com.quintar.collector";
    // Where the agent's bundle lies inside the application's bundle.
    static constexpr std::string_view agentBundleSuffix = "/Contents/Library/Helpers/orvo-collect.app";
    static constexpr std::string_view label = "Quintar Collector";

    KeychainSecretStore(std::string service, std::optional<std::string> accessGroup,
                        std::vector<std::string> trustedApplicationPaths, std::string stateFolder,
                        CollectorLog log = CollectorLog());

    // The store both programs use: the default service, no access group, the
    // bundle rule's applications for `bundlePath`.
    static KeychainSecretStore standard(const std::string& bundlePath, std::string stateFolder,
                                        CollectorLog log = CollectorLog());
    // The bundle rule: for the agent inside the application, the application
    // then the agent (the disk is not consulted); for an application bundle
    // (".app") that holds the agent, the application then the agent; else none.
    static std::vector<std::string> trustedApplications(const std::string& bundlePath);

    const std::string& service() const noexcept { return service_; }
    const std::optional<std::string>& accessGroup() const noexcept { return accessGroup_; }
    const std::vector<std::string>& trustedApplicationPaths() const noexcept { return trustedApplicationPaths_; }
    const std::string& stateFolder() const noexcept { return stateFolder_; }

    std::optional<SecretBytes> read(const std::string& name) override;
    void write(const std::string& name, const SecretBytes& value) override;
    void delete_(const std::string& name) override;
    // From now on (in every copy) secrets are written to the file store: the
    // Secret Service answered but cannot keep one. Said once in the log.
    bool useFallback() override;
    void keepIn(SecretPlace place) override;
    void keepInEither() override;
    void keyItemsBy(const std::string& mark) override;
    void keyItemsByPath() override;
    bool deleteUnderMark(const std::string& mark, const std::string& name) override;
    // Runs `hook` (in every copy) in each takeover of older items, after
    // they were found and before they are moved: where a test acts as
    // another process taking them over at the same time.
    void duringTakeOver(std::function<void()> hook);
    std::optional<std::string> itemsMark() const override;
    void giveBackTakenItems() override;
    void takeOverOlderItems(const std::string& proofName, std::function<bool(const SecretBytes&)> ours) override;
    std::optional<SecretPlace> place() const override;
    // The file store's folder when the secret read under this name is the
    // file store's (kept to it, or written while no Secret Service answered).
    std::optional<std::string> fileFolderHolding(const std::string& name) override;
    std::optional<SecretPlace> placeHolding(const std::string& name) override;
    std::optional<std::string> filePath(const std::string& name) override;

private:
    struct Shared;
    class Service;
    // Runs `work` on the Secret Service (see above); false when none
    // answers, which kept to the keyring throws `notAvailable` instead.
    // `keyringOnly`: a call that never uses the file store, which a silent
    // keyring then is not said to be used for.
    bool onService(const std::function<void(const Service&)>& work, bool keyringOnly = false) const;
    bool defaultCollectionLocked(const Service& service) const;
    // The keyring's item of this name; none when it has none, with
    // `unproven` set when a locked collection may hide it.
    std::optional<SecretBytes> readItem(const Service& service, const std::string& name,
                                        std::optional<std::int32_t>& unproven) const;
    // Under `mark` where given, else under this folder's key.
    void writeItem(const Service& service, const std::string& name, const SecretBytes& value,
                   const std::string* mark = nullptr) const;
    // Removes the word that another copy took this folder's items: written
    // or deleted, its credential is this folder's own again or gone.
    void dropItemsTakenWord(const Service& service, const std::string& name) const;
    FileSecretStore fileStore() const;
    // False when no Secret Service answered.
    bool deleteFromKeyring(const std::string& name);
    // Deletes the items of `list` (SecretItem), none when one is locked.
    void deleteItems(const Service& service, _GList* list) const;
    // The attribute and value that key this folder's items: its mark, else
    // its path.
    std::pair<const char*, std::string> ownKey() const;
    // Moves the older items proved to be this folder's under its mark, once
    // per mark and proof told (see takeOverOlderItems).
    void takeOverOlder(const Service& service) const;
    // One search and move; throws Vanished (an item gone meanwhile). Whether
    // a locked item that may be this folder's was passed over.
    bool takeOverOnce(const Service& service, const std::string& mark, const std::string& proofName,
                      const std::function<bool(const SecretBytes&)>& ours, const std::function<void()>& hook) const;
    // The text of the state folder that its items name.
    static std::string folderKey(const std::string& stateFolder);

    std::string service_;
    std::optional<std::string> accessGroup_;
    std::vector<std::string> trustedApplicationPaths_;
    std::string stateFolder_;
    std::string folderKey_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace orvo
