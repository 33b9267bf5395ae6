/*
 * Picks the proxy a relay connection to a host should use from the environment variables. Loopback
 * hosts and hosts the no_proxy list covers get none. Otherwise the first proxy variable that is
 * set is parsed as a URL, and its host and port make the result. forHost throws, rather than
 * giving none, when a proxy is named but cannot be used.
 */
#include "Platform/Linux/RelayProxy.h"

#include <cstdlib>
#include <stdexcept>

#include "OrvoCollectorKit/Client/ServerURL.h"
#include "OrvoCollectorKit/Client/URL.h"

namespace orvo {

namespace {

// Returns the first variable that is set and not empty, so an empty https_proxy falls through to
// HTTPS_PROXY.
const char* firstSet(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (const char* value = std::getenv(name); value && *value) return value;
    return nullptr;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string_view unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

// Names are compared lower-cased with brackets removed, and an entry's leading dots are dropped. "
// .Firm.test" becomes "firm.test", which covers "relay.firm.test" because the character before the
// match is a dot, but not "notfirm.test", where it is a "t".
bool RelayProxy::noProxyCovers(std::string_view list, std::string_view host) {
    const std::string name = lower(unbracketed(host));
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view entry = trimmed(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (entry == "*") return true;
        while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
        entry = unbracketed(entry);
        if (entry.empty()) continue;
        const std::string pattern = lower(entry);
        if (name == pattern) return true;
        if (name.size() > pattern.size() && name.ends_with(pattern) && name[name.size() - pattern.size() - 1] == '.')
            return true;
    }
    return false;
}

std::optional<RelayProxy> RelayProxy::forHost(const std::string& host) {
    // The host is tried both bare and in brackets, so an IPv6 literal given without brackets is
    // matched too.
    if (isLoopbackHost(host) || isLoopbackHost("[" + host + "]")) return std::nullopt;
    const char* named = firstSet({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    if (!named) return std::nullopt;
    if (const char* list = firstSet({"no_proxy", "NO_PROXY"}); list && noProxyCovers(list, host)) return std::nullopt;

    std::string text = named;
    if (text.find("://") == std::string::npos) text = "http://" + text;
    const auto url = URL::parse(text);
    if (!url || url->scheme() != "http" || url->host().empty())
        throw std::invalid_argument("the proxy the environment names is not an http:// proxy");
    if (text.find('@') != std::string::npos)
        throw std::invalid_argument("a proxy with a user name is not supported for the relay");
    return RelayProxy{std::string(unbracketed(url->host())), url->port().value_or("1080")};
}

}  // namespace orvo
