#include "Platform/Linux/FileSecretStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "Platform/Linux/KeychainSecretStore.h"
#include "tests/Platform/Linux/PrivateSessionBus.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace orvo {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

SecretBytes secret(std::string_view text) { return SecretBytes(toBytes(text)); }

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::int32_t statusOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const SecretStoreError& e) {
        return e.status();
    }
    return 0;
}

TEST(FileSecretStoreTests, OneReplacedPrivateFilePerSecret) {
    TempDir tmp;
    const fs::path state = tmp / "home" / "Quintar Collector";
    FileSecretStore store(state.string(), "com.quintar.collector");
    EXPECT_EQ(store.read("device-key"), std::nullopt);
    store.delete_("device-key");
    EXPECT_FALSE(fs::exists(state)) << "reading or deleting created folders";

    const std::string raw("\x00\x01\xfe\xff key\n", 9);
    store.write("device-key", secret(raw));
    store.write("device-credential", secret("first"));
    store.write("device-credential", secret("second"));
    EXPECT_EQ(store.read("device-key"), secret(raw));
    EXPECT_EQ(store.read("device-credential"), secret("second"));

    const fs::path folder = store.folder();
    EXPECT_EQ(folder, state / "secrets" / "com.quintar.collector");
    EXPECT_EQ(readFile(folder / "device-key"), raw);
    for (const fs::path& p : {tmp / "home", state, state / "secrets", folder}) EXPECT_EQ(modeOf(p), 0700u) << p;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
        EXPECT_EQ(modeOf(e.path()), 0600u) << e.path();
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"device-credential", "device-key"}));  // no temporary files

    store.delete_("device-key");
    store.delete_("device-key");
    EXPECT_EQ(store.read("device-key"), std::nullopt);
    EXPECT_EQ(store.read("device-credential"), secret("second"));
    // Another space keeps its own secrets.
    EXPECT_EQ(FileSecretStore(state.string(), "other").read("device-credential"), std::nullopt);

    // The last secret deleted, no empty folder is left behind; one that
    // another space still uses stays.
    FileSecretStore other(state.string(), "other");
    other.write("device-key", secret("o"));
    store.delete_("device-credential");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(state / "secrets" / "other"));
    other.delete_("device-key");
    EXPECT_FALSE(fs::exists(state / "secrets"));
    EXPECT_TRUE(fs::is_directory(state));
    store.write("device-key", secret(raw));
    EXPECT_EQ(store.read("device-key"), secret(raw));
}

TEST(FileSecretStoreTests, NamesThatAreNotPlainFileNamesAreRefused) {
    TempDir tmp;
    FileSecretStore store((tmp / "state").string(), "com.quintar.collector");
    for (const char* bad : {"", ".", "..", "../escape", "a/b", ".hidden", "name with space", "tab\t", "new\nline",
                            "ünïcode"}) {
        EXPECT_EQ(statusOf([&] { store.write(bad, secret("x")); }), SecretStoreError::param) << bad;
        EXPECT_EQ(statusOf([&] { store.read(bad); }), SecretStoreError::param) << bad;
        EXPECT_EQ(statusOf([&] { store.delete_(bad); }), SecretStoreError::param) << bad;
    }
    EXPECT_EQ(statusOf([&] { store.write(std::string(129, 'a'), secret("x")); }), SecretStoreError::param);
    EXPECT_EQ(statusOf([&] { FileSecretStore((tmp / "state").string(), "../up").write("k", secret("x")); }),
              SecretStoreError::param);
    EXPECT_FALSE(fs::exists(tmp / "state"));
    EXPECT_FALSE(fs::exists(tmp / "escape"));
}

TEST(FileSecretStoreTests, LinksAreNeverFollowed) {
    TempDir tmp;
    const fs::path state = tmp / "state";
    FileSecretStore store(state.string(), "svc");
    store.write("device-key", secret("mine"));
    writeFile(tmp / "elsewhere", "outside");

    // A link planted at a secret's name is not read through, and a write
    // replaces the link itself, never its target.
    fs::remove(state / "secrets" / "svc" / "device-credential");
    fs::create_symlink(tmp / "elsewhere", state / "secrets" / "svc" / "device-credential");
    EXPECT_EQ(statusOf([&] { store.read("device-credential"); }), SecretStoreError::io);
    store.write("device-credential", secret("cred"));
    EXPECT_EQ(readFile(tmp / "elsewhere"), "outside");
    EXPECT_EQ(store.read("device-credential"), secret("cred"));
    EXPECT_FALSE(fs::is_symlink(state / "secrets" / "svc" / "device-credential"));

    // A link in place of the store's folder is refused.
    fs::create_directories(tmp / "decoy");
    fs::create_symlink(tmp / "decoy", state / "secrets" / "other");
    EXPECT_EQ(statusOf([&] { FileSecretStore(state.string(), "other").write("device-key", secret("x")); }),
              SecretStoreError::io);
    EXPECT_EQ(statusOf([&] { FileSecretStore(state.string(), "other").read("device-key"); }), SecretStoreError::io);
    EXPECT_TRUE(fs::is_empty(tmp / "decoy"));

    // A folder in the secret's place is no secret.
    fs::create_directories(state / "secrets" / "svc" / "odd");
    EXPECT_EQ(statusOf([&] { store.read("odd"); }), SecretStoreError::io);
    EXPECT_EQ(statusOf([&] { store.write("odd", secret("x")); }), SecretStoreError::io);
    EXPECT_EQ(store.read("device-key"), secret("mine"));
}

// A secrets folder of another account (where it could have planted a
// credential of its choosing) is never read from, and the state folder is
// never reached through a link.
TEST(FileSecretStoreTests, AStrangersFolderOrALinkedStateFolderIsNeverRead) {
    TempDir tmp;
    const fs::path state = tmp / "state";
    FileSecretStore store(state.string(), "svc");
    store.write("device-key", secret("mine"));
    fs::create_directory_symlink(state, tmp / "state-link");
    EXPECT_EQ(statusOf([&] { FileSecretStore((tmp / "state-link").string(), "svc").read("device-key"); }),
              SecretStoreError::io);
    if (::geteuid() != 0) GTEST_SKIP() << "another account's folder needs root to make";
    ASSERT_EQ(::chown((state / "secrets" / "svc").c_str(), 54321, 54321), 0);
    EXPECT_EQ(statusOf([&] { store.read("device-key"); }), SecretStoreError::io);
    ASSERT_EQ(::chown((state / "secrets" / "svc").c_str(), 0, 0), 0);
    ASSERT_EQ(::chown((state / "secrets").c_str(), 54321, 54321), 0);
    EXPECT_EQ(statusOf([&] { store.read("device-key"); }), SecretStoreError::io);
}

// Without a Secret Service on the session bus the keychain store keeps its
// secrets in the file store, and says so in the log once.
TEST(FileSecretStoreTests, KeychainStoreFallsBackWhenNoSecretServiceAnswers) {
    TempDir tmp;
    const fs::path state = tmp / "state";
    CapturingLogSink sink;

    // First no session bus at all ...
    ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp / "no-bus").string()).c_str(), 1), 0);
    KeychainSecretStore store = KeychainSecretStore::standard("/opt/orvo/bin", state.string(), CollectorLog(sink.sink()));
    EXPECT_TRUE(store.trustedApplicationPaths().empty());
    EXPECT_EQ(store.read("device-key"), std::nullopt);
    store.write("device-key", secret("key bytes"));
    KeychainSecretStore copy = store;
    EXPECT_EQ(copy.read("device-key"), secret("key bytes"));
    EXPECT_EQ(readFile(state / "secrets" / "com.quintar.collector" / "device-key"), "key bytes");

    // ... then a session bus on which nothing provides the Secret Service.
    test::PrivateSessionBus bus(tmp.path());
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start a session bus";
    ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1), 0);
    copy.write("device-credential", secret("credential"));
    EXPECT_EQ(store.read("device-credential"), secret("credential"));
    copy.delete_("device-key");
    EXPECT_EQ(store.read("device-key"), std::nullopt);

    EXPECT_EQ(sink.lines(), std::vector<std::string>{"secret_store.file_fallback"});
    for (const auto& line : sink.lines()) EXPECT_EQ(line.find("credential"), std::string::npos);
}

// Kept to the keyring (what its enrollment recorded), the store never reads,
// writes or deletes a file when no keyring answers: no session bus and a bus
// without the Secret Service are each `notAvailable`, a file left from
// another time is not read, and the failed read names no file. Kept to the
// file store, the files alone are used, and a file's failed read names its
// secret.
TEST(FileSecretStoreTests, AStoreKeptToTheKeyringSaysItsSilenceAndOneKeptToFilesUsesThem) {
    TempDir tmp;
    const fs::path state = tmp / "state";
    FileSecretStore files(state.string(), "com.quintar.collector");
    files.write("device-credential", secret("left from another time"));
    test::PrivateSessionBus bus(tmp.path());
    for (const std::string& address : {"unix:path=" + (tmp / "no-bus").string(), bus.address()}) {
        if (address.empty()) continue;
        SCOPED_TRACE(address);
        ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1), 0);
        CapturingLogSink sink;
        KeychainSecretStore store = KeychainSecretStore::standard("/opt/orvo/bin", state.string(), CollectorLog(sink.sink()));
        EXPECT_EQ(store.place(), std::nullopt);
        store.keepIn(SecretPlace::keyring);
        EXPECT_EQ(KeychainSecretStore(store).place(), SecretPlace::keyring);
        EXPECT_EQ(store.filePath("device-credential"), std::nullopt);
        const std::function<void()> calls[] = {
            [&] { store.read("device-credential"); },
            [&] { store.read("device-key-next"); },
            [&] { store.write("device-key", secret("new")); },
            [&] { store.delete_("device-credential"); },
        };
        for (const auto& call : calls) {
            try {
                call();
                ADD_FAILURE() << "the file store answered for the keyring";
            } catch (const SecretStoreError& e) {
                EXPECT_EQ(e.status(), SecretStoreError::notAvailable);
                EXPECT_EQ(e.name(), "");
            }
        }
        EXPECT_EQ(files.read("device-credential"), secret("left from another time"));
        EXPECT_EQ(files.read("device-key"), std::nullopt);
        EXPECT_TRUE(sink.lines().empty());

        // Kept to the file store instead: said once, and the files answer.
        store.keepIn(SecretPlace::file);
        EXPECT_EQ(store.read("device-credential"), secret("left from another time"));
        EXPECT_EQ(store.placeHolding("device-credential"), SecretPlace::file);
        EXPECT_EQ(store.filePath("device-credential"), (state / "secrets/com.quintar.collector/device-credential").string());
        EXPECT_EQ(sink.lines(), std::vector<std::string>{"secret_store.file_fallback"});
    }
    fs::permissions(state / "secrets/com.quintar.collector/device-credential", fs::perms::others_write,
                    fs::perm_options::add);
    try {
        files.read("device-credential");
        ADD_FAILURE() << "a file others may write was read";
    } catch (const SecretStoreError& e) {
        EXPECT_EQ(e.status(), SecretStoreError::io);
        EXPECT_EQ(e.name(), "device-credential");
    }
}

}  // namespace
}  // namespace orvo
