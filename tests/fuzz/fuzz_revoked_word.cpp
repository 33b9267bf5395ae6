// The word a revocation wipe leaves in the keyring for a copy of the state
// folder is read back by that copy: any bytes read as a word or as none, and
// a word read back from its own encoding is the same word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Word = orvo::DeviceIdentityStore::RevokedWord;
    const auto word = Word::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (word) {
        if (word->deviceID.empty()) std::abort();
        const auto again = Word::parse(word->encoded());
        if (!again || !(*again == *word)) std::abort();
    }
    return 0;
}
