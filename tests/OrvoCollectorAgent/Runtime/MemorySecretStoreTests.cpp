/*
 * Checks MemorySecretStore through its SecretStore interface: absent names read as nothing,
 * rewrites replace, empty secrets stay present, deletes forget, names() comes back sorted, and one
 * store is shared by several threads.
 */
#include "OrvoCollectorAgent/Runtime/MemorySecretStore.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace orvo {
namespace {

// Wraps the bytes of a text as a SecretBytes, so expected and read values compare directly.
SecretBytes secret(std::string_view text) { return SecretBytes(toBytes(text)); }

TEST(MemorySecretStoreTests, WritesReplaceDeletesForgetAndNamesAreSorted) {
    auto store = std::make_shared<MemorySecretStore>();
    // Calls go through the base reference, so the interface is what is exercised; names() is
    // reached on the concrete store.
    SecretStore& seam = *store;
    EXPECT_EQ(seam.read("device-key"), std::nullopt);
    seam.delete_("never-written");  // success

    // The explicit length of six keeps the leading zero byte inside the secret instead of ending
    // the string there.
    seam.write("device-key", secret(std::string("\0\xff key", 6)));
    seam.write("device-credential", secret("cred-1"));
    seam.write("device-credential", secret("cred-2"));
    seam.write("device-key-next", SecretBytes());
    EXPECT_EQ(seam.read("device-key"), secret(std::string("\0\xff key", 6)));
    EXPECT_EQ(seam.read("device-credential"), secret("cred-2"));
    // An empty secret is stored, not absent.
    EXPECT_EQ(seam.read("device-key-next"), SecretBytes());
    EXPECT_EQ(store->names(), (std::vector<std::string>{"device-credential", "device-key", "device-key-next"}));

    seam.delete_("device-key");
    EXPECT_EQ(seam.read("device-key"), std::nullopt);
    EXPECT_EQ(store->names(), (std::vector<std::string>{"device-credential", "device-key-next"}));
}

TEST(MemorySecretStoreTests, SharedAcrossThreads) {
    auto store = std::make_shared<MemorySecretStore>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([store, t] {
            for (int i = 0; i < 200; ++i) {
                // Each thread cycles through ten names of its own, for example t = 2, i = 13 gives
                // n2-3, so no two threads write the same name.
                const std::string name = "n" + std::to_string(t) + "-" + std::to_string(i % 10);
                store->write(name, secret(name));
                const auto back = store->read(name);
                if (!back || *back != secret(name)) ADD_FAILURE() << name;
                if (i % 3 == 0) store->delete_(name);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Whatever survived the interleaved deletes must still hold its own name as its value.
    for (const auto& name : store->names()) EXPECT_EQ(store->read(name), secret(name));
}

}  // namespace
}  // namespace orvo
