#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvo {

// Failures of the relay's WebSocket that the relay itself decides on; errors of
// the connection underneath (refused, rejected, timed out, peer closed) are
// thrown as they are.
class RelayError : public std::runtime_error {
public:
    enum class Code {
        notWebSocketURL,  // a URL the relay may not use
        closed,           // no open connection, or a frame neither text nor binary
        frameTooLarge,
        refused,          // the server answered the opening handshake with an HTTP refusal
    };

    explicit RelayError(Code code);
    // The server declined the connection with this status and its error body's code.
    static RelayError refused(std::int64_t status, std::optional<std::string> errorCode);
    Code code() const noexcept { return code_; }
    std::int64_t status() const noexcept { return status_; }  // refused only, else 0
    const std::optional<std::string>& errorCode() const noexcept { return errorCode_; }
    bool operator==(const RelayError& other) const noexcept { return code_ == other.code_; }

private:
    Code code_;
    std::int64_t status_ = 0;
    std::optional<std::string> errorCode_;
};

// One received frame: its text, and whether it came as a binary frame.
struct RelayMessage {
    std::string text;
    bool binary = false;
};

// The relay's WebSocket: text frames in and out, pings with their pong. One
// receive may run while another thread pings, sends or closes.
class RelayTransport {
public:
    static constexpr std::size_t maxMessageBytes = 0x100000;
    static constexpr int requestTimeoutSeconds = 60;

    virtual ~RelayTransport() = default;

    // Opens the connection with "Authorization: Bearer <bearer>". Only "wss",
    // or "ws" to a loopback host; anything else throws notWebSocketURL first.
    // A server that declines the opening handshake with an HTTP answer gives
    // RelayError::refused with that answer's status and error code.
    virtual void connect(const std::string& url, const std::string& bearer) = 0;
    virtual void send(const std::string& text) = 0;
    // The next frame as text; a binary frame is decoded as UTF-8 with invalid
    // sequences replaced by U+FFFD.
    virtual std::string receive() = 0;
    // The next frame with its kind; a transport that only has text frames
    // says so.
    virtual RelayMessage receiveMessage() { return RelayMessage{receive(), false}; }
    // Sends a ping and waits for its pong.
    virtual void ping() = 0;
    // Closes with code 1000; does nothing when already closed.
    virtual void close() noexcept = 0;
};

}  // namespace orvo
