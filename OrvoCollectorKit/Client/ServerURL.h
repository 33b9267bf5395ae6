#pragma once
#include <string_view>

#include "OrvoCollectorKit/Client/URL.h"

namespace orvo {

// The one rule for every address the collector talks to (server base URL,
// collector API requests, upload endpoints and part URLs, the relay): https to
// any host, or http only to a loopback host ("localhost", "127.0.0.1", "::1").
// No other scheme is ever accepted.
bool isAllowedServerURL(const URL& url);
bool isAllowedServerURL(std::string_view text);

// True for the loopback host names that may be reached over plain http.
bool isLoopbackHost(std::string_view host);

}  // namespace orvo
