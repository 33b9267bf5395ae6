#include "Platform/Linux/KeychainSecretStore.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "Platform/Linux/FileSecretStore.h"
#include "tests/Platform/Linux/PrivateSessionBus.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace orvo {
namespace {

using test::ChildProcess;
using test::runProcess;
using test::TempDir;
using test::writeFile;

SecretBytes keychainSecret(std::string_view text) { return SecretBytes(toBytes(text)); }

TEST(KeychainSecretStoreBundleTests, TrustedApplicationsFollowTheBundleRule) {
    TempDir tmp;
    const std::string suffix(KeychainSecretStore::agentBundleSuffix);
    EXPECT_EQ(suffix.size(), 42u);
    const std::string withAgent = (tmp / "ORVO Collector.app").string();
    fs::create_directories(withAgent + suffix);
    const std::string bare = (tmp / "Bare.app").string();
    fs::create_directories(bare + "/Contents");
    const std::string tool = (tmp / "bin").string();
    fs::create_directories(tool + suffix);

    struct Case {
        std::string bundle;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // The agent inside the application: decided from the text alone.
        {"/Applications/ORVO Collector.app" + suffix, {"/Applications/ORVO Collector.app", "/Applications/ORVO Collector.app" + suffix}},
        {withAgent, {withAgent, withAgent + suffix}},
        {withAgent + suffix, {withAgent, withAgent + suffix}},
        {bare, {}},
        {tool, {}},
        {"/nowhere/Missing.app", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(KeychainSecretStore::trustedApplications(c.bundle), c.expected) << c.bundle;

    const auto standard = KeychainSecretStore::standard(withAgent, (tmp / "state").string());
    EXPECT_EQ(standard.service(), "com.quintar.collector");
    EXPECT_EQ(standard.accessGroup(), std::nullopt);
    EXPECT_EQ(standard.trustedApplicationPaths(), (std::vector<std::string>{withAgent, withAgent + suffix}));
    EXPECT_EQ(standard.stateFolder(), (tmp / "state").string());
}

// An independent Secret Service client (python3-dbus, plain session): lists
// the items of a service and account (or the state folders they name),
// creates one (naming a state folder where given), locks and unlocks the
// default collection, or says the process id of the Secret Service.
constexpr const char* peerScript = R"(
import sys, dbus
bus = dbus.SessionBus()
if sys.argv[1] == 'pid':
    daemon = dbus.Interface(bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus'), 'org.freedesktop.DBus')
    print(daemon.GetConnectionUnixProcessID('org.freedesktop.secrets'))
    sys.exit(0)
obj = bus.get_object('org.freedesktop.secrets', '/org/freedesktop/secrets')
svc = dbus.Interface(obj, 'org.freedesktop.Secret.Service')
_, session = svc.OpenSession('plain', dbus.String('', variant_level=1))
if sys.argv[1] in ('lock', 'unlock'):
    path = svc.ReadAlias('default')
    if sys.argv[1] == 'lock':
        svc.Lock([path])
    else:
        internal = dbus.Interface(obj, 'org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface')
        internal.UnlockWithMasterPassword(path, (session, dbus.ByteArray(b''), dbus.ByteArray(sys.argv[2].encode()), 'text/plain'))
    props = dbus.Interface(bus.get_object('org.freedesktop.secrets', path), 'org.freedesktop.DBus.Properties')
    print('locked' if props.Get('org.freedesktop.Secret.Collection', 'Locked') else 'unlocked')
    sys.exit(0)
attrs = {'service': sys.argv[2], 'account': sys.argv[3]}
if sys.argv[1] == 'folders':
    unlocked, locked = svc.SearchItems(attrs)
    names = []
    for path in unlocked + locked:
        props = dbus.Interface(bus.get_object('org.freedesktop.secrets', path), 'org.freedesktop.DBus.Properties')
        a = props.Get('org.freedesktop.Secret.Item', 'Attributes')
        names.append('mark:' + str(a['folder_mark']) if 'folder_mark' in a else str(a.get('state_folder', '(none)')))
    print(' '.join(sorted(names)))
    sys.exit(0)
if sys.argv[1] == 'list':
    unlocked, locked = svc.SearchItems(attrs)
    for path in unlocked:
        item = bus.get_object('org.freedesktop.secrets', path)
        props = dbus.Interface(item, 'org.freedesktop.DBus.Properties')
        label = props.Get('org.freedesktop.Secret.Item', 'Label')
        a = props.Get('org.freedesktop.Secret.Item', 'Attributes')
        value = dbus.Interface(item, 'org.freedesktop.Secret.Item').GetSecret(session)[2]
        print(label, a.get('xdg:schema'), "'%s'" % a.get('access_group'), bytes(bytearray(value)).hex())
    print(len(unlocked), len(locked))
else:
    attrs['access_group'] = ''
    attrs['xdg:schema'] = 'com.quintar.collector.GenericPassword'
    if len(sys.argv) > 5:
        attrs['state_folder'] = sys.argv[5]
    collection = bus.get_object('org.freedesktop.secrets', svc.ReadAlias('default'))
    props = {'org.freedesktop.Secret.Item.Label': 'written by another client',
             'org.freedesktop.Secret.Item.Attributes': dbus.Dictionary(attrs, signature='ss')}
    value = (session, dbus.ByteArray(b''), dbus.ByteArray(bytes.fromhex(sys.argv[4])), 'application/octet-stream')
    dbus.Interface(collection, 'org.freedesktop.Secret.Collection').CreateItem(props, value, True)
    print('created')
)";

std::string peer(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", "-c", peerScript};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = runProcess(argv);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

constexpr std::string_view loginPassword = "test-login-password";

// A private session bus with gnome-keyring-daemon, its login collection
// unlocked, shared by the tests of this suite (the process keeps one
// connection to the session bus).
class SecretServiceTests : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempDir;
        const fs::path runtime = folder_->path() / "runtime";
        const fs::path home = folder_->path() / "home";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        fs::create_directories(home);
        bus_ = new test::PrivateSessionBus(runtime);
        if (bus_->address().empty()) {
            skipReason_ = "dbus-daemon could not start a private session bus";
            return;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        if (!test::commandExists("gnome-keyring-daemon")) {
            skipReason_ = "gnome-keyring-daemon is not installed";
            return;
        }
        // --unlock reads the login keyring's password from standard input and
        // creates that keyring, unlocked, as the default collection.
        keyring_ = new ChildProcess(
            {"sh", "-c",
             "printf %s " + std::string(loginPassword) + " | exec env HOME='" + home.string() + "' XDG_RUNTIME_DIR='" +
                 runtime.string() + "' XDG_DATA_HOME='" + (home / "data").string() + "' XDG_CONFIG_HOME='" +
                 (home / "config").string() +
                 "' gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1"});
        if (!test::eventually(ready, std::chrono::seconds(15), std::chrono::milliseconds(100))) skipReason_ = "gnome-keyring-daemon did not provide an unlocked default collection";
    }

    static void TearDownTestSuite() {
        delete keyring_;
        delete bus_;
        delete folder_;
    }

    void SetUp() override {
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    }

    // The Secret Service answers and its default collection is unlocked.
    static bool ready() {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (service == nullptr) {
            g_clear_error(&error);
            return false;
        }
        SecretCollection* collection =
            secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
        g_clear_error(&error);
        const bool ok = collection != nullptr && !secret_collection_get_locked(collection);
        if (collection != nullptr) g_object_unref(collection);
        g_object_unref(service);
        return ok;
    }

    static inline TempDir* folder_ = nullptr;
    static inline test::PrivateSessionBus* bus_ = nullptr;
    static inline ChildProcess* keyring_ = nullptr;
    static inline std::string skipReason_;
};

TEST_F(SecretServiceTests, EachNameIsOneLabelledItemThatWritesReplace) {
    TempDir state;
    CapturingLogSink sink;
    KeychainSecretStore store("com.quintar.collector.test-one", std::nullopt, {}, state.path().string(),
                              CollectorLog(sink.sink()));
    EXPECT_EQ(store.read("device-key"), std::nullopt);
    store.delete_("device-key");  // nothing stored: success

    const std::string first("\x00\x01 first\xff", 9);
    store.write("device-key", keychainSecret(first));
    store.write("device-key", keychainSecret("second"));
    EXPECT_EQ(store.read("device-key"), keychainSecret("second"));
    EXPECT_EQ(peer({"list", "com.quintar.collector.test-one", "device-key"}),
              "Quintar Collector com.quintar.collector.GenericPassword '' " + hex("second") + "\n1 0\n");
    store.write("device-credential", keychainSecret(first));
    EXPECT_EQ(KeychainSecretStore(store).read("device-credential"), keychainSecret(first));

    store.delete_("device-key");
    EXPECT_EQ(store.read("device-key"), std::nullopt);
    EXPECT_EQ(peer({"list", "com.quintar.collector.test-one", "device-key"}), "0 0\n");
    EXPECT_EQ(store.read("device-credential"), keychainSecret(first));

    // Nothing went to the file store, and the log has nothing to report.
    EXPECT_FALSE(fs::exists(state.path() / "secrets"));
    EXPECT_TRUE(sink.lines().empty());
}

TEST_F(SecretServiceTests, ItemsOfAnotherClientAreReadAndServicesAndGroupsStayApart) {
    TempDir state;
    const std::string value("\x10\x00\x20\xfe", 4);
    ASSERT_EQ(peer({"create", "com.quintar.collector.test-two", "device-credential", hex(value),
                    fs::weakly_canonical(state.path()).string()}),
              "created\n");
    KeychainSecretStore store("com.quintar.collector.test-two", std::nullopt, {}, state.path().string());
    store.keyItemsByPath();
    EXPECT_EQ(store.read("device-credential"), keychainSecret(value));

    KeychainSecretStore otherService("com.quintar.collector.test-three", std::nullopt, {}, state.path().string());
    KeychainSecretStore grouped("com.quintar.collector.test-two", "group.one", {}, state.path().string());
    EXPECT_EQ(otherService.read("device-credential"), std::nullopt);
    EXPECT_EQ(grouped.read("device-credential"), std::nullopt);
    grouped.write("device-credential", keychainSecret("grouped"));
    EXPECT_EQ(grouped.read("device-credential"), keychainSecret("grouped"));
    EXPECT_EQ(store.read("device-credential"), keychainSecret(value));
    grouped.delete_("device-credential");
    EXPECT_EQ(store.read("device-credential"), keychainSecret(value));
}

TEST_F(SecretServiceTests, ASecretKeptInTheFileStoreIsReadThenMovedByTheNextWrite) {
    TempDir state;
    const std::string service = "com.quintar.collector.test-four";
    FileSecretStore files(state.path().string(), service);
    files.write("device-key", keychainSecret("from a session without a keyring"));
    files.write("device-key-next", keychainSecret("next"));

    KeychainSecretStore store(service, std::nullopt, {}, state.path().string());
    EXPECT_EQ(store.read("device-key"), keychainSecret("from a session without a keyring"));
    store.write("device-key", keychainSecret("moved"));
    EXPECT_EQ(files.read("device-key"), std::nullopt);
    EXPECT_EQ(store.read("device-key"), keychainSecret("moved"));
    EXPECT_EQ(peer({"list", service, "device-key"}).substr(0, 18), "Quintar Collector ");

    store.delete_("device-key-next");
    EXPECT_EQ(files.read("device-key-next"), std::nullopt);
    EXPECT_EQ(store.read("device-key-next"), std::nullopt);
}

// Kept to either place (an enrollment that recorded none), a name is missing
// only where the keyring and the file store both answered without it: a
// locked keyring is said as such, unless the file store holds the name.
// Locks the shared keyring for a while.
TEST_F(SecretServiceTests, KeptToEitherPlaceANameIsMissingOnlyWhereBothAnswered) {
    TempDir state;
    const std::string service = "com.quintar.collector.test-six";
    KeychainSecretStore store(service, std::nullopt, {}, state.path().string());
    store.keepInEither();
    EXPECT_EQ(store.place(), std::nullopt);
    store.write("device-credential", keychainSecret("in the keyring"));
    FileSecretStore files(state.path().string(), service);
    files.write("device-key", keychainSecret("in the file"));
    EXPECT_EQ(store.read("device-credential"), keychainSecret("in the keyring"));
    EXPECT_EQ(store.read("device-key"), keychainSecret("in the file"));
    EXPECT_EQ(store.read("device-key-next"), std::nullopt);  // both answered

    // Locked: what only the keyring could hold is not said to be missing.
    ASSERT_EQ(peer({"lock"}), "locked\n");
    {
        struct Unlock {
            ~Unlock() { EXPECT_EQ(peer({"unlock", std::string(loginPassword)}), "unlocked\n"); }
        } unlockAfterwards;
        KeychainSecretStore later(service, std::nullopt, {}, state.path().string());
        later.keepInEither();
        for (const char* name : {"device-credential", "device-key-next"}) {
            try {
                later.read(name);
                ADD_FAILURE() << name << " read as missing or present";
            } catch (const SecretStoreError& e) {
                EXPECT_EQ(e.status(), SecretStoreError::interactionNotAllowed) << name;
            }
        }
        // What the file store holds is there whatever the keyring says.
        EXPECT_EQ(later.read("device-key"), keychainSecret("in the file"));
        // Not told a place, the store reads as it always did.
        EXPECT_EQ(KeychainSecretStore(service, std::nullopt, {}, state.path().string()).read("device-key-next"),
                  std::nullopt);
    }
    store.delete_("device-credential");
    store.delete_("device-key");
    EXPECT_EQ(store.read("device-credential"), std::nullopt);
}

// Told that their queues are of the release that keyed items by path, two
// state folders of one account keep items of their own by path: each store sees, replaces and
// deletes only its folder's items.
TEST_F(SecretServiceTests, EachStateFolderKeepsItsOwnItems) {
    TempDir folders;
    const std::string service = "com.quintar.collector.test-folders";
    const fs::path a = folders.path() / "a";
    const fs::path b = folders.path() / "b";
    for (const fs::path& folder : {a, b}) fs::create_directories(folder);
    const std::string aKey = fs::weakly_canonical(a).string();
    const std::string bKey = fs::weakly_canonical(b).string();
    KeychainSecretStore storeA(service, std::nullopt, {}, a.string());
    // The same folder named another way is the same folder.
    KeychainSecretStore alsoA(service, std::nullopt, {}, (b / ".." / "a/").string());
    KeychainSecretStore storeB(service, std::nullopt, {}, b.string());
    for (KeychainSecretStore* store : {&storeA, &alsoA, &storeB}) store->keyItemsByPath();
    storeA.keepIn(SecretPlace::keyring);
    storeB.keepIn(SecretPlace::keyring);

    storeA.write("device-credential", keychainSecret("of a"));
    EXPECT_EQ(storeB.read("device-credential"), std::nullopt);
    storeB.write("device-credential", keychainSecret("of b"));
    EXPECT_EQ(storeA.read("device-credential"), keychainSecret("of a"));
    EXPECT_EQ(alsoA.read("device-credential"), keychainSecret("of a"));
    EXPECT_EQ(storeB.read("device-credential"), keychainSecret("of b"));
    EXPECT_EQ(peer({"folders", service, "device-credential"}),
              std::min(aKey, bKey) + " " + std::max(aKey, bKey) + "\n");
    storeB.delete_("device-credential");
    EXPECT_EQ(storeA.read("device-credential"), keychainSecret("of a"));
    EXPECT_EQ(peer({"folders", service, "device-credential"}), aKey + "\n");
    storeA.delete_("device-credential");
}

// Keyed by its folder's mark, a folder's items follow the folder: the same
// folder reached by another path (moved, restored, a bind mount) reads them,
// and a new folder made at the old path (another mark) neither sees nor
// replaces nor deletes them.
TEST_F(SecretServiceTests, ItemsKeyedByTheFoldersMarkFollowTheFolder) {
    TempDir folders;
    const std::string service = "com.quintar.collector.test-marks";
    const fs::path old = folders.path() / "old";
    const fs::path moved = folders.path() / "moved";
    fs::create_directories(old);
    KeychainSecretStore before(service, std::nullopt, {}, old.string());
    before.keepIn(SecretPlace::keyring);
    before.keyItemsBy("mark-a");
    EXPECT_EQ(before.itemsMark(), "mark-a");
    before.write("device-credential", keychainSecret("of a"));
    fs::rename(old, moved);
    fs::create_directories(old);

    KeychainSecretStore after(service, std::nullopt, {}, moved.string());
    after.keepIn(SecretPlace::keyring);
    after.keyItemsBy("mark-a");
    EXPECT_EQ(after.read("device-credential"), keychainSecret("of a"));
    KeychainSecretStore newcomer(service, std::nullopt, {}, old.string());
    newcomer.keepIn(SecretPlace::keyring);
    newcomer.keyItemsBy("mark-b");
    EXPECT_EQ(newcomer.read("device-credential"), std::nullopt);
    newcomer.write("device-credential", keychainSecret("of b"));
    EXPECT_EQ(peer({"folders", service, "device-credential"}), "mark:mark-a mark:mark-b\n");
    newcomer.delete_("device-credential");
    EXPECT_EQ(after.read("device-credential"), keychainSecret("of a"));
    after.delete_("device-credential");
    EXPECT_EQ(peer({"folders", service, "device-credential"}), "\n");
}

// Items an earlier release kept under an older key (the folder's path then,
// or no folder at all) are taken over by the folder whose device their
// credential names, every name of that key, at its first call: moved under
// its mark, the older ones deleted. Another folder's older items, whose
// credential names another device, are neither read as its own nor touched.
TEST_F(SecretServiceTests, OlderItemsAreTakenOverOnlyByTheFolderTheirCredentialNames) {
    TempDir state;
    const std::string service = "com.quintar.collector.test-takeover";
    const std::string oldPath = "/home/someone/.local/share/quintar-collector";
    // Those of no folder first: an item made to replace matches every item
    // that has its attributes, among them those that also name a folder.
    ASSERT_EQ(peer({"create", service, "device-credential", hex("dev-2")}), "created\n");
    ASSERT_EQ(peer({"create", service, "device-key", hex("key of dev-2")}), "created\n");
    ASSERT_EQ(peer({"create", service, "device-credential", hex("dev-1"), oldPath}), "created\n");
    ASSERT_EQ(peer({"create", service, "device-key", hex("key of dev-1"), oldPath}), "created\n");
    const auto provedBy = [](const std::string& device) {
        return [device](const SecretBytes& value) { return value == keychainSecret(device); };
    };
    KeychainSecretStore one(service, std::nullopt, {}, state.path().string());
    one.keepIn(SecretPlace::keyring);
    one.keyItemsBy("mark-1");
    one.takeOverOlderItems("device-credential", provedBy("dev-1"));
    EXPECT_EQ(one.read("device-key"), keychainSecret("key of dev-1"));
    EXPECT_EQ(one.read("device-credential"), keychainSecret("dev-1"));
    EXPECT_EQ(peer({"folders", service, "device-key"}), "(none) mark:mark-1\n");
    EXPECT_EQ(peer({"folders", service, "device-credential"}), "(none) mark:mark-1\n");

    // A folder whose device no older item names finds none of them.
    KeychainSecretStore stranger(service, std::nullopt, {}, state.path().string());
    stranger.keepIn(SecretPlace::keyring);
    stranger.keyItemsBy("mark-3");
    stranger.takeOverOlderItems("device-credential", provedBy("dev-3"));
    EXPECT_EQ(stranger.read("device-key"), std::nullopt);
    stranger.delete_("device-key");
    EXPECT_EQ(peer({"folders", service, "device-key"}), "(none) mark:mark-1\n");

    // The items of no folder are the other device's folder's.
    KeychainSecretStore two(service, std::nullopt, {}, state.path().string());
    two.keepIn(SecretPlace::keyring);
    two.keyItemsBy("mark-2");
    two.takeOverOlderItems("device-credential", provedBy("dev-2"));
    two.delete_("device-key");
    two.delete_("device-credential");
    EXPECT_EQ(peer({"folders", service, "device-key"}), "mark:mark-1\n");
    EXPECT_EQ(one.read("device-key"), keychainSecret("key of dev-1"));
    one.delete_("device-key");
    one.delete_("device-credential");
    EXPECT_EQ(peer({"folders", service, "device-credential"}), "\n");
}

// A folder's queue restored from before it had its mark is given another:
// the items its device's credential proves its own, under the mark it had,
// are taken over while it holds none under the new one. A folder that holds
// its own keeps them apart from a copy of it under another mark, and another
// device's items under another mark are never touched.
TEST_F(SecretServiceTests, ItemsUnderAnotherMarkAreTakenOverOnlyByTheirDevicesFolderHoldingNone) {
    TempDir state;
    const std::string service = "com.quintar.collector.test-remark";
    const auto provedBy = [](const std::string& device) {
        return [device](const SecretBytes& value) { return value == keychainSecret(device); };
    };
    const auto keyedBy = [&](const std::string& mark, const std::string& device) {
        auto store = std::make_unique<KeychainSecretStore>(service, std::nullopt, std::vector<std::string>{},
                                                           state.path().string());
        store->keepIn(SecretPlace::keyring);
        store->keyItemsBy(mark);
        store->takeOverOlderItems("device-credential", provedBy(device));
        return store;
    };
    {
        const auto before = keyedBy("mark-old", "dev-1");
        before->write("device-credential", keychainSecret("dev-1"));
        before->write("device-key", keychainSecret("key of dev-1"));
        const auto other = keyedBy("mark-other", "dev-2");
        other->write("device-credential", keychainSecret("dev-2"));
        other->write("device-key", keychainSecret("key of dev-2"));
    }
    CapturingLogSink sink;
    const auto restored = std::make_unique<KeychainSecretStore>(service, std::nullopt, std::vector<std::string>{},
                                                                state.path().string(), CollectorLog(sink.sink()));
    restored->keepIn(SecretPlace::keyring);
    restored->keyItemsBy("mark-new");
    restored->takeOverOlderItems("device-credential", provedBy("dev-1"));
    EXPECT_EQ(restored->read("device-credential"), keychainSecret("dev-1"));
    EXPECT_EQ(restored->read("device-key"), keychainSecret("key of dev-1"));
    EXPECT_EQ(peer({"folders", service, "device-key"}), "mark:mark-new mark:mark-other\n");
    EXPECT_EQ(peer({"folders", service, "device-credential"}), "mark:mark-new mark:mark-other\n");
    EXPECT_EQ(sink.lines().size(), 1u);

    // Holding its own, it leaves a copy's items under another mark alone.
    {
        KeychainSecretStore copy(service, std::nullopt, {}, state.path().string());
        copy.keepIn(SecretPlace::keyring);
        copy.keyItemsBy("mark-copy");
        copy.write("device-credential", keychainSecret("dev-1"));
        copy.write("device-key", keychainSecret("copy's key of dev-1"));
        const auto later = keyedBy("mark-new", "dev-1");
        EXPECT_EQ(later->read("device-key"), keychainSecret("key of dev-1"));
        EXPECT_EQ(peer({"folders", service, "device-key"}), "mark:mark-copy mark:mark-new mark:mark-other\n");
        EXPECT_EQ(copy.read("device-key"), keychainSecret("copy's key of dev-1"));
        copy.delete_("device-key");
        copy.delete_("device-credential");
        later->delete_("device-key");
        later->delete_("device-credential");
    }
    const auto other = keyedBy("mark-other", "dev-2");
    EXPECT_EQ(other->read("device-key"), keychainSecret("key of dev-2"));
    other->delete_("device-key");
    other->delete_("device-credential");
    EXPECT_EQ(peer({"folders", service, "device-credential"}), "\n");
}

// Two copies of a folder under different marks, one device: the copy that
// holds none of its own takes the other's items over once, and leaves that
// mark a word naming its own (no secret). The copy whose items were taken
// reads the word and never takes them back; the taker keeps them until it
// learns that the other collects, then gives them back. A folder restored
// with the holder gone still takes them over; a credential written
// or deleted under a mark removes its word.
TEST_F(SecretServiceTests, ItemsTakenOverByAnotherCopyAreNotTakenBack) {
    TempDir state;
    const std::string service = "com.quintar.collector.test-taken";
    const std::string word = SecretStore::itemsTakenName;
    const auto keyedBy = [&](const std::string& mark) {
        auto store = std::make_unique<KeychainSecretStore>(service, std::nullopt, std::vector<std::string>{},
                                                           state.path().string());
        store->keepIn(SecretPlace::keyring);
        store->keyItemsBy(mark);
        store->takeOverOlderItems("device-credential",
                                  [](const SecretBytes& value) { return value == keychainSecret("dev-1"); });
        return store;
    };
    {
        const auto a = keyedBy("mark-a");
        a->write("device-credential", keychainSecret("dev-1"));
        a->write("device-key", keychainSecret("key of dev-1"));
    }
    const auto b = keyedBy("mark-b");
    EXPECT_EQ(b->read("device-key"), keychainSecret("key of dev-1"));
    EXPECT_EQ(peer({"folders", service, "device-key"}), "mark:mark-b\n");
    EXPECT_EQ(peer({"folders", service, word}), "mark:mark-a\n");
    for (int run = 0; run < 2; ++run) {
        const auto a = keyedBy("mark-a");
        EXPECT_EQ(a->read("device-credential"), std::nullopt);
        EXPECT_EQ(a->read(word), keychainSecret("mark-b"));
        EXPECT_EQ(peer({"folders", service, "device-credential"}), "mark:mark-b\n");
        EXPECT_EQ(keyedBy("mark-b")->read("device-credential"), keychainSecret("dev-1"));
    }
    EXPECT_EQ(b->read(word), std::nullopt);

    // The taker learns that the other copy collects: the items go back under
    // the other's mark, and the taker's is left the word, so it takes them no
    // more.
    b->giveBackTakenItems();
    EXPECT_EQ(peer({"folders", service, "device-key"}), "mark:mark-a\n");
    EXPECT_EQ(peer({"folders", service, word}), "mark:mark-b\n");
    EXPECT_EQ(keyedBy("mark-a")->read("device-key"), keychainSecret("key of dev-1"));
    EXPECT_EQ(keyedBy("mark-b")->read("device-key"), std::nullopt);

    // The holder gone (a folder restored from before its mark): taken over.
    const auto restored = keyedBy("mark-r");
    EXPECT_EQ(restored->read("device-key"), keychainSecret("key of dev-1"));
    EXPECT_EQ(peer({"folders", service, "device-key"}), "mark:mark-r\n");
    EXPECT_EQ(peer({"folders", service, word}), "mark:mark-a mark:mark-b\n");

    // Enrolled anew under mark-a, wiped under mark-b: their words go.
    const auto a = keyedBy("mark-a");
    a->write("device-credential", keychainSecret("dev-2"));
    keyedBy("mark-b")->delete_("device-credential");
    EXPECT_EQ(peer({"folders", service, word}), "\n");
    a->delete_("device-credential");
    restored->delete_("device-key");
    restored->delete_("device-credential");
    EXPECT_EQ(peer({"folders", service, "device-credential"}), "\n");
    EXPECT_EQ(peer({"folders", service, "device-key"}), "\n");
}

// The app and the agent start together after an upgrade and both take over
// the folder's older items: the one whose found items the other moved and
// deleted under it looks again and reads them where the other put them,
// never saying the keyring failed.
TEST_F(SecretServiceTests, OlderItemsTakenOverByAnotherProcessMeanwhileAreFoundAgain) {
    TempDir state;
    const std::string service = "com.quintar.collector.test-race";
    const std::string oldPath = "/home/someone/.local/share/quintar-collector-race";
    const auto provedBy = [](const SecretBytes& value) { return value == keychainSecret("dev-1"); };
    for (const bool beforeAnyRead : {true, false}) {
        ASSERT_EQ(peer({"create", service, "device-credential", hex("dev-1"), oldPath}), "created\n");
        ASSERT_EQ(peer({"create", service, "device-key", hex("key of dev-1"), oldPath}), "created\n");
        KeychainSecretStore app(service, std::nullopt, {}, state.path().string());
        KeychainSecretStore agent(service, std::nullopt, {}, state.path().string());
        for (KeychainSecretStore* store : {&app, &agent}) {
            store->keepIn(SecretPlace::keyring);
            store->keyItemsBy("mark-1");
            store->takeOverOlderItems("device-credential", provedBy);
        }
        bool raced = false;
        app.duringTakeOver([&] {
            if (std::exchange(raced, true)) return;
            // The agent takes them over between the app's search and its move.
            EXPECT_EQ(agent.read(beforeAnyRead ? "device-credential" : "device-key"),
                      keychainSecret(beforeAnyRead ? "dev-1" : "key of dev-1"));
        });
        EXPECT_EQ(app.read("device-key"), keychainSecret("key of dev-1"));
        EXPECT_EQ(app.read("device-credential"), keychainSecret("dev-1"));
        EXPECT_TRUE(raced);
        EXPECT_EQ(peer({"folders", service, "device-key"}), "mark:mark-1\n");
        app.delete_("device-key");
        app.delete_("device-credential");
        EXPECT_EQ(peer({"folders", service, "device-credential"}), "\n");
    }
}

// A new folder with no queue of its own (told neither a mark nor that its
// queue keyed items by path) neither reads nor deletes the older items kept
// under its path: a folder moved away from it may still own them.
TEST_F(SecretServiceTests, AFolderWithNoQueueNeitherReadsNorDeletesOlderItemsAtItsPath) {
    TempDir state;
    const std::string service = "com.quintar.collector.test-unqueued";
    const std::string path = fs::weakly_canonical(state.path()).string();
    ASSERT_EQ(peer({"create", service, "device-credential", hex("dev-1"), path}), "created\n");
    ASSERT_EQ(peer({"create", service, "device-key-next", hex("next of dev-1"), path}), "created\n");
    KeychainSecretStore fresh(service, std::nullopt, {}, state.path().string());
    EXPECT_EQ(fresh.read("device-credential"), std::nullopt);
    fresh.delete_("device-key-next");
    fresh.delete_("device-credential");
    EXPECT_EQ(peer({"folders", service, "device-key-next"}), path + "\n");
    // It keeps its own all the same (the probe before an enrollment).
    fresh.write("probe", keychainSecret("probe"));
    EXPECT_EQ(KeychainSecretStore(service, std::nullopt, {}, state.path().string()).read("probe"),
              keychainSecret("probe"));
    fresh.delete_("probe");

    KeychainSecretStore older(service, std::nullopt, {}, state.path().string());
    older.keyItemsByPath();
    EXPECT_EQ(older.read("device-credential"), keychainSecret("dev-1"));
    older.delete_("device-key-next");
    older.delete_("device-credential");
    EXPECT_EQ(peer({"folders", service, "device-credential"}), "\n");
}

// A revoked enrollment's items, owed under its queue's mark after the folder
// enrolled again: deleted by that mark alone, never the new enrollment's
// items nor a file of the folder, and never said deleted where no keyring
// answered.
TEST_F(SecretServiceTests, ItemsAreDeletedUnderAnotherMarkAlone) {
    TempDir state;
    const std::string service = "com.quintar.collector.test-owed";
    KeychainSecretStore revoked(service, std::nullopt, {}, state.path().string());
    revoked.keepIn(SecretPlace::keyring);
    revoked.keyItemsBy("mark-revoked");
    revoked.write("device-key", keychainSecret("revoked key"));
    KeychainSecretStore again(service, std::nullopt, {}, state.path().string());
    again.keyItemsBy("mark-new");
    again.write("device-key", keychainSecret("new key"));
    FileSecretStore files(state.path().string(), service);
    files.write("device-key", keychainSecret("the file's key"));

    CapturingLogSink sink;
    KeychainSecretStore next(service, std::nullopt, {}, state.path().string(), CollectorLog(sink.sink()));
    EXPECT_TRUE(next.deleteUnderMark("mark-revoked", "device-key"));
    EXPECT_TRUE(next.deleteUnderMark("mark-revoked", "device-key"));  // gone: nothing to delete
    EXPECT_EQ(peer({"folders", service, "device-key"}), "mark:mark-new\n");
    EXPECT_EQ(files.read("device-key"), keychainSecret("the file's key"));
    EXPECT_EQ(again.read("device-key"), keychainSecret("new key"));
    again.delete_("device-key");
    EXPECT_FALSE(files.read("device-key"));
    EXPECT_TRUE(sink.lines().empty());
}

// A Secret Service that keeps its bus name and answers nothing (its daemon
// stopped) is said as not answering within seconds, for every call, rather
// than after D-Bus's own timeouts (25 s a message, several a call); once it
// answers again, the next call reaches it. Stops the shared keyring for a
// while.
TEST_F(SecretServiceTests, ASecretServiceThatAnswersNothingIsSaidNotToAnswer) {
    TempDir state;
    const std::string service = "com.quintar.collector.test-stopped";
    KeychainSecretStore store(service, std::nullopt, {}, state.path().string());
    store.keepIn(SecretPlace::keyring);
    store.write("device-credential", keychainSecret("kept"));
    KeychainSecretStore either(service, std::nullopt, {}, state.path().string());
    either.keepInEither();
    const pid_t daemon = std::stoi(peer({"pid"}));
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{daemon};

    const std::function<void()> calls[] = {
        [&] { store.read("device-credential"); },
        [&] { store.write("device-key", keychainSecret("new")); },
        [&] { store.delete_("device-credential"); },
        [&] { either.read("device-key-next"); },
    };
    const auto started = std::chrono::steady_clock::now();
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "a stopped Secret Service answered";
        } catch (const SecretStoreError& e) {
            EXPECT_EQ(e.status(), SecretStoreError::notAvailable);
        }
    }
    // Far above the few seconds each call is given, far below D-Bus's timeouts.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_FALSE(fs::exists(state.path() / "secrets"));

    ASSERT_EQ(::kill(daemon, SIGCONT), 0);
    EXPECT_EQ(store.read("device-credential"), keychainSecret("kept"));
    store.delete_("device-credential");
    EXPECT_EQ(store.read("device-credential"), std::nullopt);
}

// Last in this file: it locks the shared keyring for a while.
TEST_F(SecretServiceTests, ALockedKeyringRefusesWithoutAskingTheUser) {
    TempDir state;
    KeychainSecretStore store("com.quintar.collector.test-five", std::nullopt, {}, state.path().string());
    store.write("device-credential", keychainSecret("kept"));
    ASSERT_EQ(peer({"lock"}), "locked\n");
    struct Unlock {
        ~Unlock() { EXPECT_EQ(peer({"unlock", std::string(loginPassword)}), "unlocked\n"); }
    } unlockAfterwards;

    // Each call answers at once instead of waiting for a prompt, and nothing
    // goes to the file store instead.
    const std::function<void()> calls[] = {
        [&] { store.read("device-credential"); },
        [&] { store.write("device-credential", keychainSecret("replacement")); },
        [&] { store.write("device-key", keychainSecret("new")); },
        [&] { store.delete_("device-credential"); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "a locked keyring was used";
        } catch (const SecretStoreError& e) {
            EXPECT_EQ(e.status(), SecretStoreError::interactionNotAllowed);
        }
    }
    EXPECT_FALSE(fs::exists(state.path() / "secrets"));
}

// A session bus and its keyring started again under a live store (as after
// the session's bus restarted): the store reaches the new Secret Service on
// its next call, and save, read and delete work as before. Run in a process
// of its own (as ctest runs each test): a bus connection another test left
// in this process would be the one the session bus is reached on.
TEST(SecretServiceRestartTests, ABusRestartedUnderTheStoreIsReachedAnew) {
    if (!test::commandExists("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    if (!test::commandExists("gnome-keyring-daemon")) GTEST_SKIP() << "gnome-keyring-daemon is not installed";
    TempDir folder;
    const fs::path runtime = folder.path() / "runtime";
    const fs::path home = folder.path() / "home";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    fs::create_directories(home);
    // One socket path, so the bus started again has the address the store knows.
    const fs::path socket = runtime / "bus";
    const fs::path config = runtime / "session-bus.conf";
    writeFile(config,
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:path=" + socket.string() +
              "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
              "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    const std::string address = "unix:path=" + socket.string();
    const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    struct Restore {
        std::optional<std::string> value;
        ~Restore() {
            if (value) ::setenv("DBUS_SESSION_BUS_ADDRESS", value->c_str(), 1);
            else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    } restore{before ? std::optional<std::string>(before) : std::nullopt};
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    std::unique_ptr<ChildProcess> keyring;
    std::unique_ptr<ChildProcess> bus;
    const auto start = [&] {
        keyring.reset();
        bus.reset();
        fs::remove(socket);
        bus = std::make_unique<ChildProcess>(
            std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address"});
        if (!bus->readLine(std::chrono::seconds(10))) return false;
        keyring = std::make_unique<ChildProcess>(std::vector<std::string>{
            "sh", "-c",
            "printf %s " + std::string(loginPassword) + " | exec env HOME='" + home.string() + "' XDG_RUNTIME_DIR='" +
                runtime.string() + "' XDG_DATA_HOME='" + (home / "data").string() + "' XDG_CONFIG_HOME='" +
                (home / "config").string() +
                "' gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1"});
        // Asked until the new keyring answers (a failed ask is no failure yet).
        return test::eventually(
            [] {
                return runProcess({"/usr/bin/python3", "-c", peerScript, "unlock", std::string(loginPassword)}).out ==
                       "unlocked\n";
            },
            std::chrono::seconds(15), std::chrono::milliseconds(100));
    };
    if (!start()) GTEST_SKIP() << "no private session bus with an unlocked keyring";

    TempDir state;
    const std::string service = "com.quintar.collector.test-restart";
    KeychainSecretStore store(service, std::nullopt, {}, state.path().string());
    store.keepIn(SecretPlace::keyring);
    store.write("device-credential", keychainSecret("before"));
    ASSERT_EQ(store.read("device-credential"), keychainSecret("before"));

    ASSERT_TRUE(start()) << "the bus and its keyring did not start again";
    EXPECT_EQ(store.read("device-credential"), keychainSecret("before"));
    store.write("device-key", keychainSecret("after"));
    EXPECT_EQ(KeychainSecretStore(store).read("device-key"), keychainSecret("after"));
    store.delete_("device-credential");
    store.delete_("device-key");
    EXPECT_EQ(peer({"list", service, "device-credential"}), "0 0\n");
    EXPECT_EQ(peer({"list", service, "device-key"}), "0 0\n");
    EXPECT_FALSE(fs::exists(state.path() / "secrets"));
}

}  // namespace
}  // namespace orvo
