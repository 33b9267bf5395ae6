#include "Platform/Linux/WipingLibraryHeap.h"

#include <curl/curl.h>
#include <malloc.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace orvo {
namespace {

// The whole block, as the C library (or the sanitizer's allocator) sized it.
void wipedFree(void* p) noexcept {
    if (!p) return;
    OPENSSL_cleanse(p, malloc_usable_size(p));
    std::free(p);
}

// Moves to a new block and wipes the old one; a shrink stays in place (the
// tail is wiped with the rest when the block is freed).
void* wipedRealloc(void* p, std::size_t size) noexcept {
    if (!p) return std::malloc(size);
    if (size == 0) {
        wipedFree(p);
        return nullptr;
    }
    const std::size_t old = malloc_usable_size(p);
    if (size <= old) return p;
    void* fresh = std::malloc(size);
    if (!fresh) return nullptr;
    std::memcpy(fresh, p, old);
    wipedFree(p);
    return fresh;
}

char* wipedStrdup(const char* s) noexcept {
    const std::size_t n = std::strlen(s) + 1;
    auto* copy = static_cast<char*>(std::malloc(n));
    if (copy) std::memcpy(copy, s, n);
    return copy;
}

void* curlMalloc(std::size_t size) { return std::malloc(size); }
void* curlCalloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }
void curlFree(void* p) { wipedFree(p); }
void* curlRealloc(void* p, std::size_t size) { return wipedRealloc(p, size); }
char* curlStrdup(const char* s) { return wipedStrdup(s); }

void* sslMalloc(std::size_t size, const char*, int) { return std::malloc(size); }
void* sslRealloc(void* p, std::size_t size, const char*, int) { return wipedRealloc(p, size); }
void sslFree(void* p, const char*, int) { wipedFree(p); }

bool sslWiped = false;

// At load time no thread runs yet, and no library has allocated for itself.
__attribute__((constructor)) void installWipingLibraryHeapAtLoad() { installWipingLibraryHeap(); }

}  // namespace

bool installWipingLibraryHeap() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        // OpenSSL first: initialising libcurl initialises OpenSSL, which allocates.
        sslWiped = CRYPTO_set_mem_functions(sslMalloc, sslRealloc, sslFree) == 1;
        curl_global_init_mem(CURL_GLOBAL_DEFAULT, curlMalloc, curlFree, curlRealloc, curlStrdup, curlCalloc);
    });
    return sslWiped;
}

}  // namespace orvo
