// What the software key leaves in memory: every block that held the private
// scalar, on our heap or OpenSSL's, is wiped before it is freed.
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <string_view>

#include "tests/support/HeapProbe.h"

namespace orvo {
namespace {

// OpenSSL's allocations go through the same probe as operator new. Installed
// before the program's first OpenSSL allocation, which the hooks require.
void* probeMalloc(std::size_t size, const char*, int) { return std::malloc(size == 0 ? 1 : size); }
void probeFree(void* p, const char*, int) { test::heap::release(p, 0); }
void* probeRealloc(void* p, std::size_t size, const char*, int) {
    // A moved block is freed through the probe, so its old bytes are seen too.
    if (!p) return std::malloc(size == 0 ? 1 : size);
    void* fresh = std::malloc(size == 0 ? 1 : size);
    if (!fresh) return nullptr;
    std::memcpy(fresh, p, std::min(size, malloc_usable_size(p)));
    test::heap::release(p, 0);
    return fresh;
}
const bool openSSLProbed = CRYPTO_set_mem_functions(probeMalloc, probeRealloc, probeFree) == 1;

TEST(SoftwareP256Signer, LeavesNoUnwipedCopyOfThePrivateScalarInFreedMemory) {
    ASSERT_TRUE(openSSLProbed) << "OpenSSL allocated before the probe was installed";
    Bytes scalar(32);
    for (std::size_t i = 0; i < scalar.size(); ++i) scalar[i] = static_cast<std::uint8_t>(0x10 + 7 * i);
    // OpenSSL keeps numbers in either byte order (big-endian bytes, native words).
    Bytes reversed(scalar.rbegin(), scalar.rend());
    const Bytes message = toBytes("payload");
    for (const Bytes* pattern : {&scalar, &reversed}) {
        SCOPED_TRACE(pattern == &scalar ? "big-endian" : "little-endian");
        test::heap::watchFreesFor(std::string_view(reinterpret_cast<const char*>(pattern->data()), pattern->size()));
        {
            const SoftwareP256Signer signer{SecretBytes(scalar)};
            EXPECT_EQ(signer.sign(message).size(), 64u);
            EXPECT_EQ(signer.rawRepresentation(), SecretBytes(scalar));
        }
        EXPECT_EQ(test::heap::stopWatching(), 0);
    }
}

}  // namespace
}  // namespace orvo
