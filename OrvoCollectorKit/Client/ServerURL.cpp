/*
 * Decides whether an address may be used: text is parsed first, an empty host fails, https passes
 * for any host, and http passes only for a loopback host name.
 */
#include "OrvoCollectorKit/Client/ServerURL.h"

#include "OrvoCollectorKit/Client/HTTPSession.h"

namespace orvo {

bool isLoopbackHost(std::string_view host) {
    // "localhost" matches in any letter case, and the IPv6 loopback is accepted with or without
    // brackets.
    return equalsIgnoringASCIICase(host, "localhost") || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

bool isAllowedServerURL(const URL& url) {
    if (url.host().empty()) return false;
    if (url.scheme() == "https") return true;
    return url.scheme() == "http" && isLoopbackHost(url.host());
}

bool isAllowedServerURL(std::string_view text) {
    const auto url = URL::parse(text);
    return url && isAllowedServerURL(*url);
}

}  // namespace orvo
