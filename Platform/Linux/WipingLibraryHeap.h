#pragma once

namespace orvo {

// libcurl and OpenSSL keep the requests and answers they carry (an
// Authorization field, a credential in an answer, the plaintext of TLS
// records) in blocks of their own, which they free as they are. This gives
// both libraries an allocator that wipes every block before it is freed or
// moved. It must be in place before either library allocates anything, so it
// runs when the program is loaded (before main and before any static
// object's constructor) and again, harmlessly, before the first HTTP session;
// libcurl is initialised with it. Returns whether OpenSSL's blocks are wiped:
// false when OpenSSL had already allocated (its allocator can then no longer
// change), in which case only libcurl's are.
bool installWipingLibraryHeap() noexcept;

}  // namespace orvo
