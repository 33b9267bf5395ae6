#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "OrvoCollectorKit/Wire/SecretBytes.h"

namespace orvo {

// A failed secret-store call, with the store's status code. The codes are
// those of the platform keychain; stores elsewhere map their failures onto
// the same codes. The message holds the code only, never a name's secret.
class SecretStoreError : public std::runtime_error {
public:
    explicit SecretStoreError(std::int32_t status);
    // With the name of the secret whose file failed, where the store knows it.
    SecretStoreError(std::int32_t status, std::string name);
    std::int32_t status() const noexcept { return status_; }
    // The secret's name (never its bytes); empty when not known.
    const std::string& name() const noexcept { return name_; }
    friend bool operator==(const SecretStoreError& a, const SecretStoreError& b) noexcept { return a.status_ == b.status_; }

    static constexpr std::int32_t itemNotFound = -25300;          // never thrown: a missing item is no error
    static constexpr std::int32_t param = -50;                    // a name the store cannot hold
    static constexpr std::int32_t io = -36;                       // reading or writing the store failed
    static constexpr std::int32_t notAvailable = -25291;          // the store did not answer
    static constexpr std::int32_t interactionNotAllowed = -25308; // the store is locked
    static constexpr std::int32_t noDefaultKeychain = -25307;     // the store answered but has nowhere to keep it

private:
    std::int32_t status_;
    std::string name_;
};

// Where a store with both a keyring and a private file store keeps the
// device's secrets. An enrollment records it in the queue, and every later
// process keeps to it: a keyring that is locked or does not answer is then
// said as such, never taken for a keyring without the credential.
enum class SecretPlace { keyring, file };

// "keyring" or "file", as the queue records it.
const char* text(SecretPlace place) noexcept;
// None for any other text.
std::optional<SecretPlace> secretPlace(std::string_view text) noexcept;

// The seam of the device identity's secrets: named byte strings. Names are
// short text keys ("device-key", "device-key-next", "device-credential").
class SecretStore {
public:
    // Left (no secret in it: the taking folder's mark) under a folder's mark
    // whose items another copy of the folder took over: that folder does not
    // take them back, another copy collects as its device. Removed when the
    // folder's credential is written or deleted under that mark.
    static constexpr const char* itemsTakenName = "device-items-taken";

    virtual ~SecretStore() = default;
    // The bytes stored under `name`, or none. Throws SecretStoreError.
    virtual std::optional<SecretBytes> read(const std::string& name) = 0;
    // Stores `value` under `name`, replacing what was there. Throws SecretStoreError.
    virtual void write(const std::string& name, const SecretBytes& value) = 0;
    // Removes `name`; a name that is not stored counts as success. Throws SecretStoreError.
    // (`delete` is a C++ keyword, hence the underscore.)
    virtual void delete_(const std::string& name) = 0;

    // A store that keeps secrets in the system's keyring and has a private
    // file store beside it: from now on, what this process writes goes to
    // that file store (the keyring answered but cannot keep a secret: locked,
    // no default collection). False when the store has no such fallback.
    virtual bool useFallback() { return false; }
    // Keeps every later read, write and delete (in every copy of the store) to
    // one place: the keyring alone (no answer is `notAvailable`, a locked one
    // `interactionNotAllowed`, never a look at the file store) or the file
    // store alone. A store without such places ignores it.
    virtual void keepIn(SecretPlace place) { (void)place; }
    // For an enrollment that recorded no place: every later read asks the
    // keyring and the file store, and a name is missing only when each
    // answered without it (a keyring that is locked or does not answer is
    // said as such, never taken for one without the name). A store without
    // such places ignores it.
    virtual void keepInEither() {}
    // Keys every later item (in every copy of the store) by `mark`, the state
    // folder's own (kept in its queue), rather than by the folder's path: a
    // folder moved, restored or reached through another mount keeps its
    // items, and two folders never see each other's. A store without such
    // items ignores it.
    virtual void keyItemsBy(const std::string& mark) { (void)mark; }
    // For a queue of an earlier release that recorded no mark and no device:
    // its items are those keyed by the folder's path. Not told this nor a
    // mark, a store's folder has no queue of its own and neither reads nor
    // deletes any item an earlier release kept (a folder moved away from
    // this path may still own them). A store without such items ignores it.
    virtual void keyItemsByPath() {}
    // Removes the keyring's item of `name` keyed by `mark` (another mark than
    // the one this store keys by: a revoked enrollment's, whose queue is
    // gone), never a file nor an item of another key. False for a store
    // without such items. Throws SecretStoreError (a keyring that does not
    // answer is `notAvailable`).
    virtual bool deleteUnderMark(const std::string& mark, const std::string& name) {
        (void)mark;
        (void)name;
        return false;
    }
    // The mark told by keyItemsBy; none before, or for a store without one.
    virtual std::optional<std::string> itemsMark() const { return std::nullopt; }
    // Learned that another copy of the folder collects: the items this folder
    // took over from that copy's mark go back under it, and this folder's
    // mark is left the word that they were taken, so neither takes them from
    // the other again. Throws SecretStoreError.
    virtual void giveBackTakenItems() {}
    // Items an earlier release kept under an older key (the folder's path
    // then, or no folder at all), and items under another mark while none
    // are held under this folder's (its queue restored from before it had
    // this mark), are this folder's when the item `proofName` among them
    // passes `ours` (the credential of the queue's device): the
    // first call that reaches the keyring rewrites them under the mark and
    // deletes them, and until that call has searched, nothing is said
    // missing. Items that do not pass are never read further nor touched. A
    // store without such items ignores it.
    virtual void takeOverOlderItems(const std::string& proofName, std::function<bool(const SecretBytes&)> ours) {
        (void)proofName;
        (void)ours;
    }
    // The place the store keeps to, once told one (by keepIn or useFallback);
    // none for a store without such places.
    virtual std::optional<SecretPlace> place() const { return std::nullopt; }
    // Where the secret of this name is kept now, read from the store (for an
    // enrollment recorded before places were); none when nothing keeps it or
    // the store has no such places. Throws SecretStoreError.
    virtual std::optional<SecretPlace> placeHolding(const std::string& name) {
        (void)name;
        return std::nullopt;
    }
    // The folder of the private file store when the secret of this name is
    // kept there rather than in the keyring; none when the keyring keeps it,
    // nothing keeps it, or the store has no keyring at all (one in memory).
    virtual std::optional<std::string> fileFolderHolding(const std::string& name) {
        (void)name;
        return std::nullopt;
    }
    // The private file that keeps, or would keep, the secret of this name,
    // whether or not it is there; none when the store keeps no files.
    virtual std::optional<std::string> filePath(const std::string& name) {
        (void)name;
        return std::nullopt;
    }
};

// What proving a store found.
enum class SecretStoreProof {
    kept,        // the store kept, gave back and removed the probe item
    fellBack,    // the keyring could not; its private file store did
};

// Proves that `store` can keep a secret before anything depends on it (an
// enrollment link is spent once the server has it): writes a probe item,
// reads it back and deletes it, in the keyring alone where the store has one
// (keepIn). When that fails and the store has a private file store, switches
// to it and proves that one. Throws the SecretStoreError
// of the first failure when neither can keep the probe. When it fell back,
// `keyringStatus` (if given) gets the keyring's failure.
SecretStoreProof proveSecretStore(SecretStore& store, std::int32_t* keyringStatus = nullptr);

}  // namespace orvo
