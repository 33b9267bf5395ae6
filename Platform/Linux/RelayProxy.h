#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

// The HTTP CONNECT proxy a relay connection goes through, read from the
// environment as curl reads it for HTTPS: `https_proxy`, then `HTTPS_PROXY`,
// then `all_proxy` and `ALL_PROXY`; none for a host that `no_proxy` (or
// `NO_PROXY`) covers, and never for a host on this machine.
struct RelayProxy {
    std::string host;  // IPv6 without brackets
    std::string port;

    // Throws std::invalid_argument for a proxy address that cannot be used
    // (not "http", or with a user name, which is not supported).
    static std::optional<RelayProxy> forHost(const std::string& host);
    // Whether a `no_proxy` list covers the host: "*", the host itself, or a
    // domain it lies in ("firm.test" and ".firm.test" both cover
    // "relay.firm.test"); names compare without regard to case.
    static bool noProxyCovers(std::string_view list, std::string_view host);
};

}  // namespace orvo
