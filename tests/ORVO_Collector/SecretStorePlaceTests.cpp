/*
 * Tests where secretStorePlace says the device key is kept, given a keychain store and a file
 * store over the same state folder, and how PermissionRow::secretStore words each answer. The
 * first test points the session bus at a socket that does not exist, so the keychain store falls
 * back to the file. The second starts a private bus and a keyring daemon, and skips when either
 * cannot be had. The third uses a store whose every call throws, which maps error statuses to
 * places that cannot give the key.
 */
#include "ORVO_Collector/SecretStorePlace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ORVO_Collector/PermissionRow.h"
#include "OrvoCollectorAgent/Runtime/MemorySecretStore.h"
#include "Platform/Linux/FileSecretStore.h"
#include "Platform/Linux/KeychainSecretStore.h"
#include "tests/Platform/Linux/PrivateSessionBus.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace orvo::test {
namespace {

// Wraps text as SecretBytes so a read can be compared with what was written.
SecretBytes secret(std::string_view text) { return SecretBytes(toBytes(text)); }

// Both stores in each test are made with this one service name and state folder, so they see the
// same entries.
constexpr const char* placeTestService = "com.quintar.collector.place-test";

// Declared first: in one process the Secret Service, once reached, stays
// connected, so the session without one comes before the one with it.
TEST(SecretStorePlace, WithoutASecretServiceTheKeyIsAFileInTheCollectorsFolder) {
    // The bus address names a socket in the temporary folder that is never made, so no Secret
    // Service can answer.
    TempDir state;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (state.path() / "no-bus").string()).c_str(), 1);
    KeychainSecretStore system(placeTestService, std::nullopt, {}, state.path().string());
    FileSecretStore files(state.path().string(), placeTestService);
    // Nothing is written yet, so neither store holds the key.
    EXPECT_EQ(secretStorePlace(system, files), SecretStorePlace::none);
    // With no bus, the keychain store's write lands in the file store, as the next read shows.
    system.write("device-key", secret("key"));
    EXPECT_EQ(files.read("device-key"), secret("key"));
    const SecretStorePlace place = secretStorePlace(system, files);
    EXPECT_EQ(place, SecretStorePlace::file) << text(place);
    const PermissionRow row = PermissionRow::secretStore(place);
    EXPECT_EQ(row.why, "A file only your account can read, in the collector's folder: no keyring could keep it when "
                       "this computer enrolled.");
    EXPECT_EQ(row.status, PermissionStatus::granted);
}

TEST(SecretStorePlace, WithTheDesktopsKeyringTheKeyIsThereEvenWhenAnOldFileRemains) {
    if (!commandExists("gnome-keyring-daemon")) GTEST_SKIP() << "gnome-keyring-daemon is not installed";
    TempDir folder;
    const fs::path runtime = folder.path() / "runtime";
    const fs::path home = folder.path() / "home";
    const fs::path state = folder.path() / "state";
    fs::create_directories(runtime);
    // Owner-only access, as a runtime folder for the daemon must have.
    fs::permissions(runtime, fs::perms::owner_all);
    fs::create_directories(home);
    PrivateSessionBus bus(runtime);
    // An empty address means dbus-daemon did not start.
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start a private session bus";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    // --unlock creates the login keyring, unlocked, from the password on standard input.
    ChildProcess keyring({"sh", "-c",
                          "printf %s place-test | exec env HOME='" + home.string() + "' XDG_RUNTIME_DIR='" +
                              runtime.string() + "' XDG_DATA_HOME='" + (home / "data").string() +
                              "' XDG_CONFIG_HOME='" + (home / "config").string() +
                              "' gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1"});
    KeychainSecretStore system(placeTestService, std::nullopt, {}, state.string());
    FileSecretStore files(state.string(), placeTestService);
    // Written to the keyring once it answers (a write there leaves no file).
    const bool keyringAnswers = eventually(
        [&] {
            try {
                system.write("device-key", secret("in the keyring"));
                return !files.read("device-key").has_value();
            } catch (const SecretStoreError&) {
                return false;
            }
        },
        std::chrono::seconds(15));
    if (!keyringAnswers) GTEST_SKIP() << "gnome-keyring-daemon did not provide an unlocked default collection";
    EXPECT_EQ(secretStorePlace(system, files), SecretStorePlace::secretService);
    EXPECT_EQ(PermissionRow::secretStore(SecretStorePlace::secretService).why,
              "Your desktop's keyring (Secret Service).");
    // A copy from a time without the keyring is not the key in use.
    files.write("device-key", secret("left from before"));
    // A file copy written later does not change the answer while the keyring holds the key.
    EXPECT_EQ(secretStorePlace(system, files), SecretStorePlace::secretService);
    system.delete_("device-key");
    // Once the key leaves the keyring, the old file copy still counts as nothing: none, not file.
    EXPECT_EQ(secretStorePlace(system, files), SecretStorePlace::none);

    // Enrolled into the file store while no session bus was there: the
    // keyring answers now, and the row says the file as of the enrollment,
    // never that no keyring answers.
    KeychainSecretStore enrolledWithoutBus(placeTestService, std::nullopt, {}, state.string());
    // keepIn pins this store to the file, as an enrollment made without a bus would.
    enrolledWithoutBus.keepIn(SecretPlace::file);
    enrolledWithoutBus.write("device-key", secret("kept in the file"));
    EXPECT_EQ(files.read("device-key"), secret("kept in the file"));
    const SecretStorePlace place = secretStorePlace(enrolledWithoutBus, files);
    EXPECT_EQ(place, SecretStorePlace::file) << text(place);
    // The row must not claim a keyring was missing, since one answers now.
    EXPECT_EQ(PermissionRow::secretStore(place).why.find("no keyring answered"), std::string::npos);
    // Removes the key from the file it was written to.
    enrolledWithoutBus.delete_("device-key");
}

// A store whose every read fails with one status, as a locked or broken keyring answers.
class FailingStore final : public SecretStore {
public:
    explicit FailingStore(std::int32_t status) : status_(status) {}
    // Every call throws the one status, so a case sees only that status.
    std::optional<SecretBytes> read(const std::string&) override { throw SecretStoreError(status_); }
    void write(const std::string&, const SecretBytes&) override { throw SecretStoreError(status_); }
    void delete_(const std::string&) override { throw SecretStoreError(status_); }

private:
    std::int32_t status_;
};

TEST(SecretStorePlace, ALockedOrFailingStoreIsShownAsOneTheKeyCannotBeUsedFrom) {
    MemorySecretStore files;
    struct Case {
        std::int32_t status;
        SecretStorePlace place;
    };
    // Each status maps to one place: interaction not allowed to locked, not available to noAnswer,
    // io to unreadable.
    for (const Case& c : {Case{SecretStoreError::interactionNotAllowed, SecretStorePlace::locked},
                          Case{SecretStoreError::notAvailable, SecretStorePlace::noAnswer},
                          Case{SecretStoreError::io, SecretStorePlace::unreadable}}) {
        FailingStore system(c.status);
        // The memory store is empty, so it gives no place of its own.
        EXPECT_EQ(secretStorePlace(system, files), c.place) << c.status;
        const PermissionRow row = PermissionRow::secretStore(c.place);
        // All three are shown as denied under the same title.
        EXPECT_EQ(row.status, PermissionStatus::denied) << c.status;
        EXPECT_EQ(row.title, "Where the device key is kept");
    }
    EXPECT_EQ(PermissionRow::secretStore(SecretStorePlace::locked).why,
              "Your desktop's keyring, which is locked, so the collector cannot use its key. Unlock the keyring (log "
              "out and back in), then check again.");
    EXPECT_EQ(PermissionRow::secretStore(SecretStorePlace::noAnswer).why,
              "Your desktop's keyring, which did not answer, so the collector cannot use its key. Log in to your "
              "desktop, then check again.");
}

}  // namespace
}  // namespace orvo::test
