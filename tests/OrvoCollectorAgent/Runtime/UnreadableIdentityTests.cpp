// What the custodian reads when the stored identity cannot be used.
#include "OrvoCollectorAgent/Runtime/UnreadableIdentity.h"

#include <gtest/gtest.h>

#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"
#include "OrvoCollectorAgent/Runtime/MemorySecretStore.h"

namespace orvo {
namespace {

// The secret store seam as the private file store: kept to files, each
// name one file of the state folder.
class FileKeptStore final : public SecretStore {
public:
    MemorySecretStore inner;
    std::optional<SecretBytes> read(const std::string& name) override { return inner.read(name); }
    void write(const std::string& name, const SecretBytes& value) override { inner.write(name, value); }
    void delete_(const std::string& name) override { inner.delete_(name); }
    std::optional<SecretPlace> place() const override { return SecretPlace::file; }
    std::optional<std::string> filePath(const std::string& name) override { return "/state/secrets/collector/" + name; }
};

// A gone identity names the file of the secret that is missing.
TEST(UnreadableIdentity, AGoneIdentityNamesTheSecretThatIsMissing) {
    struct Row {
        const char* name;
        std::vector<const char*> kept;
        const char* named;
    };
    const Row rows[] = {
        {"the credential gone", {DeviceIdentityStore::deviceKeyName}, "device-credential"},
        {"the device key gone", {DeviceIdentityStore::credentialName}, "device-key"},
        {"both gone", {}, "device-credential"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FileKeptStore store;
        for (const char* name : row.kept) store.write(name, SecretBytes(toBytes("kept")));
        EXPECT_EQ(UnreadableIdentity::goneMessage(&store, "/state"),
                  std::string("This computer's enrollment is stored but its credential could not be read (its file "
                              "is gone): put back /state/secrets/collector/") + row.named);
    }
}

// A program deciding whether to wait tells a keyring that may answer later
// from an identity that needs the custodian.
TEST(UnreadableIdentity, TheCauseSaysWhetherTheKeyringMayAnswerLater) {
    MemorySecretStore unplaced;
    FileKeptStore files;
    struct Row {
        const char* name;
        std::exception_ptr error;
        SecretStore* store;
        UnreadableIdentity::Cause cause;
    };
    const Row rows[] = {
        {"locked", std::make_exception_ptr(SecretStoreError(SecretStoreError::interactionNotAllowed)), &unplaced,
         UnreadableIdentity::Cause::keyringLocked},
        {"silent", std::make_exception_ptr(SecretStoreError(SecretStoreError::notAvailable)), &unplaced,
         UnreadableIdentity::Cause::keyringSilent},
        {"a file that cannot be read", std::make_exception_ptr(SecretStoreError(SecretStoreError::io)), &files,
         UnreadableIdentity::Cause::unreadable},
        {"damaged", std::make_exception_ptr(DeviceIdentityError(DeviceIdentityError::Case::unreadableCredential)),
         &unplaced, UnreadableIdentity::Cause::unreadable},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(UnreadableIdentity::cause(row.error, row.store), row.cause);
    }
}

}  // namespace
}  // namespace orvo
