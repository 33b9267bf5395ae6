#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "OrvoCollectorKit/Live/RelayTransport.h"

namespace orvo {

// The relay's WebSocket on Boost.Beast over Asio and OpenSSL. Each connection has
// an I/O thread of its own on which every socket operation runs, so one read and
// one write (and one ping) are outstanding at a time whichever threads call in:
// receive() on one thread while send(), ping() and close() come from others.
// The connection reads continuously, so a pong is seen while nobody receives;
// received messages wait in a short queue (reading pauses while it is full).
// TLS: peer verification against the system's trust roots (plus an optional CA
// file), host-name or IP-address checking by OpenSSL, SNI for host names.
// connect() returns once the WebSocket handshake is done, within the handshake
// time-out; a refused or rejected connection is thrown from connect() itself,
// and close() from another thread ends a connect() under way.
class BeastRelayTransport final : public RelayTransport {
public:
    struct Settings {
        // Limit on TCP connect, TLS and WebSocket handshakes together.
        std::chrono::seconds handshakeTimeout{requestTimeoutSeconds};
        // How long close() waits for the peer's close frame before dropping the socket.
        std::chrono::seconds closeTimeout{5};
        // A CA certificate file trusted in addition to the system's (tests use it).
        std::optional<std::filesystem::path> extraCAFile;
    };

    BeastRelayTransport();
    explicit BeastRelayTransport(Settings settings);
    ~BeastRelayTransport() override;
    BeastRelayTransport(const BeastRelayTransport&) = delete;
    BeastRelayTransport& operator=(const BeastRelayTransport&) = delete;

    void connect(const std::string& url, const std::string& bearer) override;
    void send(const std::string& text) override;
    std::string receive() override;
    RelayMessage receiveMessage() override;
    void ping() override;
    void close() noexcept override;

    class Connection;

private:
    std::shared_ptr<Connection> current() const;

    const Settings settings_;
    mutable std::mutex mutex_;  // guards current_ and connecting_ only
    std::shared_ptr<Connection> current_;
    std::shared_ptr<Connection> connecting_;  // a connect() under way
};

// The relay's address rule: "wss" to any host, or "ws" only to a loopback host.
bool isAllowedRelayURL(const std::string& url);

}  // namespace orvo
