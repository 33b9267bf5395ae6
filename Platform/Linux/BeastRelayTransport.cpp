#include "Platform/Linux/BeastRelayTransport.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <stdexcept>
#include <thread>

#include "OrvoCollectorKit/Client/SecretText.h"
#include "OrvoCollectorKit/Client/ServerURL.h"
#include "OrvoCollectorKit/Client/URL.h"
#include "OrvoCollectorKit/Wire/CollectorErrorBody.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/UTF8.h"
#include "Platform/Linux/RelayProxy.h"

namespace orvo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Where a relay URL leads.
struct RelayTarget {
    bool secure = false;
    std::string host;        // for resolving and certificate checks: IPv6 without brackets
    std::string hostHeader;  // as the Host header carries it, with the port when one was given
    std::string port;
    std::string resource;    // path and query
    std::optional<RelayProxy> proxy;  // the HTTP CONNECT proxy to tunnel through
};

using Done = std::function<void(error_code)>;
using Target = RelayTarget;

namespace {

// Received messages waiting for receive(); reading pauses beyond this.
constexpr std::size_t inboxLimit = 8;

std::optional<Target> parseTarget(const std::string& text) {
    const auto url = URL::parse(text);
    if (!url || url->host().empty()) return std::nullopt;
    Target t;
    if (url->scheme() == "wss") {
        t.secure = true;
    } else if (url->scheme() == "ws" && isLoopbackHost(url->host())) {
        t.secure = false;
    } else {
        return std::nullopt;
    }
    t.hostHeader = url->host();
    t.host = url->host();
    if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
    t.port = url->port().value_or(t.secure ? "443" : "80");
    if (url->port()) t.hostHeader += ":" + *url->port();
    t.resource = url->path().empty() ? "/" : url->path();
    if (url->query()) t.resource += "?" + *url->query();
    return t;
}

bool isIPAddress(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

[[noreturn]] void throwError(const error_code& ec, const char* what) { throw boost::system::system_error(ec, what); }

// The layer right below the WebSocket, where the opening request is still
// plain text. The request's Authorization field lives in Beast's own header
// storage, which is freed without being wiped; the layer is told where that
// value is and wipes each part of it in place as soon as it has been sent (the
// request is not looked at again once written).
template <class Next>
class WipingWrites {
public:
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit WipingWrites(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }
    // The secret text about to be written (writable storage); empty: none.
    void watch(char* data, std::size_t size) noexcept {
        secret_ = data;
        secretSize_ = size;
    }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        next_.async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        if (!secret_) {
            next_.async_write_some(buffers, std::forward<Handler>(handler));
            return;
        }
        next_.async_write_some(buffers, [this, buffers, handler = std::forward<Handler>(handler)](
                                            error_code ec, std::size_t written) mutable {
            wipeSent(buffers, written);
            std::move(handler)(ec, written);
        });
    }

private:
    template <class Buffers>
    void wipeSent(const Buffers& buffers, std::size_t written) noexcept {
        if (!secret_) return;
        const auto secretBegin = reinterpret_cast<std::uintptr_t>(secret_);
        const auto secretEnd = secretBegin + secretSize_;
        for (auto it = asio::buffer_sequence_begin(buffers); written > 0 && it != asio::buffer_sequence_end(buffers);
             ++it) {
            const asio::const_buffer part(*it);
            const std::size_t n = std::min(written, part.size());
            const auto begin = std::max(reinterpret_cast<std::uintptr_t>(part.data()), secretBegin);
            const auto end = std::min(reinterpret_cast<std::uintptr_t>(part.data()) + n, secretEnd);
            if (begin < end) OPENSSL_cleanse(secret_ + (begin - secretBegin), end - begin);
            written -= n;
        }
    }

    Next next_;
    char* secret_ = nullptr;
    std::size_t secretSize_ = 0;
};

template <class Next>
void teardown(beast::role_type role, WipingWrites<Next>& stream, error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, WipingWrites<Next>& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace

// The socket side of one connection: every member runs on the connection's I/O thread.
class RelaySocket {
public:
    virtual ~RelaySocket() = default;
    virtual void open(const Target& target, const SecretText& bearer, std::chrono::steady_clock::time_point deadline,
                      Done done) = 0;
    virtual void startRead() = 0;
    virtual void write(std::shared_ptr<const std::string> text, Done done) = 0;
    virtual void ping(const std::string& payload, Done done) = 0;
    // Closes with code 1000, then drops the socket; done runs after that.
    virtual void close(std::function<void()> done) = 0;
};

class BeastRelayTransport::Connection {
public:
    explicit Connection(const Settings& settings) : settings_(settings), work_(asio::make_work_guard(ioc_)) {}
    ~Connection() { shutdown(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void open(const Target& target, const SecretText& bearer);
    void send(const std::string& text);
    RelayMessage receive();
    void ping();
    void shutdown() noexcept;

    // Called on the I/O thread by the socket.
    void onRead(error_code ec, std::string message, bool binary = false);
    // The server answered the opening handshake with this refusal.
    void noteDeclined(std::int64_t status, std::optional<std::string> code);
    void onPong(std::string_view payload);

    const Settings& settings() const { return settings_; }

private:
    struct Pending {
        bool done = false;
        error_code ec;
    };

    // Posts an operation to the I/O thread and waits for its completion, or for
    // the connection to be closed by us or to end.
    void runOnIO(const std::function<void(Done)>& operation);
    void ensureReading(std::unique_lock<std::mutex>& lock);
    void throwIfGone(std::unique_lock<std::mutex>& lock) const;

    const Settings settings_;
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::unique_ptr<ssl::context> tls_;
    std::unique_ptr<RelaySocket> socket_;
    std::thread thread_;

    std::mutex writeMutex_;  // one send at a time
    std::mutex pingMutex_;   // one ping at a time
    std::uint64_t pingCounter_ = 0;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::deque<RelayMessage> inbox_;
    bool reading_ = false;
    std::optional<error_code> failure_;  // the connection failed or the peer closed it
    std::optional<std::pair<std::int64_t, std::optional<std::string>>> declined_;  // status and code
    bool closing_ = false;               // close() was called
    bool finished_ = false;              // the I/O thread has ended
    bool socketClosed_ = false;          // the close handshake is over and the socket dropped
    std::optional<std::string> awaitedPong_;
    bool pongArrived_ = false;
    std::once_flag shutdownOnce_;
};

namespace {

template <class Stream>
constexpr bool isTLS = !std::is_same_v<Stream, beast::tcp_stream>;

template <class Stream>
class SocketImpl final : public RelaySocket {
public:
    using Connection = BeastRelayTransport::Connection;

    SocketImpl(asio::io_context& ioc, Connection& owner, ssl::context& tls)
        requires isTLS<Stream>
        : owner_(owner), resolver_(ioc), ws_(beast::tcp_stream(ioc), tls), closeTimer_(ioc) {}
    SocketImpl(asio::io_context& ioc, Connection& owner)
        requires(!isTLS<Stream>)
        : owner_(owner), resolver_(ioc), ws_(ioc), closeTimer_(ioc) {}

    void open(const Target& target, const SecretText& bearer, std::chrono::steady_clock::time_point deadline,
              Done done) override {
        target_ = target;
        deadline_ = deadline;
        done_ = std::move(done);
        // The header text is built in wiping storage; the decorator holding the
        // credential is dropped (and so wiped) once the handshake has ended, and
        // the request's own copy is wiped as it is sent.
        ws_.set_option(websocket::stream_base::decorator([this, bearer](websocket::request_type& request) {
            WipingString field("Bearer ");
            field += bearer.reveal();
            request.set(beast::http::field::authorization, beast::string_view(field.data(), field.size()));
            const auto set = request.find(beast::http::field::authorization);
            // The value's storage is the request's own, allocated for it and writable.
            ws_.next_layer().watch(const_cast<char*>(set->value().data()), set->value().size());
            // The collector API asks every request, the relay's opening one too, to accept JSON.
            request.set(beast::http::field::accept, "application/json");
        }));
        ws_.read_message_max(RelayTransport::maxMessageBytes);
        ws_.auto_fragment(false);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) owner_.onPong(std::string_view(payload.data(), payload.size()));
        });
        beast::get_lowest_layer(ws_).expires_at(deadline_);
        const std::string& host = target_.proxy ? target_.proxy->host : target_.host;
        const std::string& port = target_.proxy ? target_.proxy->port : target_.port;
        resolver_.async_resolve(host, port, [this](error_code ec, tcp::resolver::results_type results) {
            if (ec) return finishOpen(ec);
            beast::get_lowest_layer(ws_).async_connect(results, [this](error_code ec2, const tcp::endpoint&) {
                if (ec2) return finishOpen(ec2);
                if (target_.proxy) return tunnel();
                secureThenUpgrade();
            });
        });
    }

    void startRead() override {
        ws_.async_read(buffer_, [this](error_code ec, std::size_t) {
            std::string message;
            const bool binary = !ec && !ws_.got_text();
            if (!ec) {
                message = beast::buffers_to_string(buffer_.data());
                if (binary) message = UTF8::lossy(message);
            }
            buffer_.consume(buffer_.size());
            owner_.onRead(ec, std::move(message), binary);
        });
    }

    void write(std::shared_ptr<const std::string> text, Done done) override {
        ws_.text(true);
        ws_.async_write(asio::buffer(*text), [text, done = std::move(done)](error_code ec, std::size_t) { done(ec); });
    }

    void ping(const std::string& payload, Done done) override {
        ws_.async_ping(websocket::ping_data(payload.c_str()), [done = std::move(done)](error_code ec) { done(ec); });
    }

    void close(std::function<void()> done) override {
        closed_ = std::move(done);
        if (!ws_.is_open()) return dropSocket();
        // The close handshake has its own time-out (the stream's); the timer is the
        // last resort for a peer that also stops taking what we write.
        closeTimer_.expires_after(owner_.settings().closeTimeout + std::chrono::seconds(1));
        closeTimer_.async_wait([this](error_code ec) {
            if (!ec) dropSocket();
        });
        ws_.async_close(websocket::close_code::normal, [this](error_code) {
            closeTimer_.cancel();
            dropSocket();
        });
    }

private:
    // Asks the proxy for a tunnel to the relay; TLS then runs end to end inside it.
    void tunnel() {
        const std::string authority =
            (target_.host.find(':') != std::string::npos ? "[" + target_.host + "]" : target_.host) + ":" + target_.port;
        auto request =
            std::make_shared<const std::string>("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
        asio::async_write(beast::get_lowest_layer(ws_), asio::buffer(*request), [this, request](error_code ec, std::size_t) {
            if (ec) return finishOpen(ec);
            proxyAnswer_.clear();
            asio::async_read_until(
                beast::get_lowest_layer(ws_), asio::dynamic_buffer(proxyAnswer_, maxProxyAnswer), "\r\n\r\n",
                [this](error_code ec2, std::size_t headerSize) {
                    if (ec2) return finishOpen(ec2);
                    // "HTTP/1.x 2xx ...", and nothing after the header: the relay
                    // speaks only once our TLS hello has reached it.
                    const bool established = headerSize == proxyAnswer_.size() && proxyAnswer_.size() >= 12 &&
                                             proxyAnswer_.compare(0, 7, "HTTP/1.") == 0 && proxyAnswer_[8] == ' ' &&
                                             proxyAnswer_[9] == '2';
                    proxyAnswer_.clear();
                    if (!established) return finishOpen(make_error_code(asio::error::connection_refused));
                    secureThenUpgrade();
                });
        });
    }

    void secureThenUpgrade() {
        if constexpr (isTLS<Stream>) {
            SSL* handle = ws_.next_layer().next_layer().native_handle();
            X509_VERIFY_PARAM* param = SSL_get0_param(handle);
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            bool ok;
            if (isIPAddress(target_.host)) {
                ok = X509_VERIFY_PARAM_set1_ip_asc(param, target_.host.c_str()) == 1;
            } else {
                ok = X509_VERIFY_PARAM_set1_host(param, target_.host.c_str(), target_.host.size()) == 1 &&
                     SSL_set_tlsext_host_name(handle, target_.host.c_str()) == 1;
            }
            if (!ok) return finishOpen(error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()));
            ws_.next_layer().next_layer().set_verify_mode(ssl::verify_peer);
            ws_.next_layer().next_layer().async_handshake(ssl::stream_base::client, [this](error_code ec) {
                if (ec) return finishOpen(ec);
                upgrade();
            });
        } else {
            upgrade();
        }
    }

    void upgrade() {
        beast::get_lowest_layer(ws_).expires_never();
        auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline_ -
                                                                                   std::chrono::steady_clock::now());
        if (left <= std::chrono::steady_clock::duration::zero()) return finishOpen(beast::error::timeout);
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = left;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.async_handshake(declined_, target_.hostHeader, target_.resource, [this](error_code ec) {
            if (ec == websocket::error::upgrade_declined) {
                // An HTTP answer instead of the upgrade: its status and code say why (a revocation).
                std::optional<std::string> code;
                try {
                    code = CollectorErrorBody::fromJSON(readResponseJSON(declined_.body())).error.code;
                } catch (const std::exception&) {
                    // Not an error body: the status alone says it.
                }
                owner_.noteDeclined(declined_.result_int(), std::move(code));
            }
            if (!ec) {
                websocket::stream_base::timeout after{};
                after.handshake_timeout = owner_.settings().closeTimeout;  // bounds the close handshake
                after.idle_timeout = websocket::stream_base::none();
                after.keep_alive_pings = false;
                ws_.set_option(after);
            }
            finishOpen(ec);
        });
    }

    void finishOpen(error_code ec) {
        // The handshake is over either way: the credential it carried goes.
        ws_.next_layer().watch(nullptr, 0);
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
        Done done = std::move(done_);
        done_ = nullptr;
        if (done) done(ec);
    }

    void dropSocket() {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        if (auto done = std::exchange(closed_, nullptr)) done();
    }

    Connection& owner_;
    tcp::resolver resolver_;
    static constexpr std::size_t maxProxyAnswer = 16 * 1024;

    websocket::stream<WipingWrites<Stream>> ws_;
    websocket::response_type declined_;  // the server's answer to the opening handshake
    std::string proxyAnswer_;
    beast::flat_buffer buffer_;
    asio::steady_timer closeTimer_;
    Target target_;
    std::chrono::steady_clock::time_point deadline_;
    Done done_;
    std::function<void()> closed_;
};

}  // namespace

void BeastRelayTransport::Connection::open(const Target& target, const SecretText& bearer) {
    const auto deadline = std::chrono::steady_clock::now() + settings_.handshakeTimeout;
    if (target.secure) {
        tls_ = std::make_unique<ssl::context>(ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
        tls_->set_verify_mode(ssl::verify_peer);
        tls_->set_default_verify_paths();
        if (settings_.extraCAFile) tls_->load_verify_file(settings_.extraCAFile->string());
        socket_ = std::make_unique<SocketImpl<ssl::stream<beast::tcp_stream>>>(ioc_, *this, *tls_);
    } else {
        socket_ = std::make_unique<SocketImpl<beast::tcp_stream>>(ioc_, *this);
    }
    {
        // close() may come from another thread before the I/O thread exists: it
        // then finds no thread to end, and none may start after it.
        std::lock_guard lock(mutex_);
        if (closing_) throw RelayError(RelayError::Code::closed);
        thread_ = std::thread([this] {
            ioc_.run();
            std::lock_guard ended(mutex_);
            finished_ = true;
            changed_.notify_all();
        });
    }
    auto pending = std::make_shared<Pending>();
    asio::post(ioc_, [this, pending, target, bearer, deadline] {
        socket_->open(target, bearer, deadline, [this, pending](error_code ec) {
            std::lock_guard lock(mutex_);
            pending->done = true;
            pending->ec = ec;
            changed_.notify_all();
        });
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pending->done || finished_ || closing_; });
    if (closing_) throw RelayError(RelayError::Code::closed);  // close() ended the attempt
    if (!pending->done || pending->ec) {
        const error_code ec = pending->done ? pending->ec : make_error_code(asio::error::operation_aborted);
        const auto declined = declined_;
        lock.unlock();
        shutdown();
        if (declined) throw RelayError::refused(declined->first, declined->second);
        throwError(ec, "relay connection failed");
    }
    ensureReading(lock);
}

void BeastRelayTransport::Connection::noteDeclined(std::int64_t status, std::optional<std::string> code) {
    std::lock_guard lock(mutex_);
    declined_.emplace(status, std::move(code));
}

void BeastRelayTransport::Connection::throwIfGone(std::unique_lock<std::mutex>&) const {
    if (closing_) throw RelayError(RelayError::Code::closed);
    if (failure_) throwError(*failure_, "relay connection");
    if (finished_) throw RelayError(RelayError::Code::closed);
}

void BeastRelayTransport::Connection::ensureReading(std::unique_lock<std::mutex>&) {
    if (reading_ || failure_ || closing_ || finished_) return;
    if (inbox_.size() >= inboxLimit && !awaitedPong_) return;
    reading_ = true;
    asio::post(ioc_, [this] { socket_->startRead(); });
}

void BeastRelayTransport::Connection::onRead(error_code ec, std::string message, bool binary) {
    std::unique_lock lock(mutex_);
    reading_ = false;
    if (ec) {
        if (!failure_) failure_ = ec;
    } else {
        inbox_.push_back(RelayMessage{std::move(message), binary});
        ensureReading(lock);
    }
    changed_.notify_all();
}

void BeastRelayTransport::Connection::onPong(std::string_view payload) {
    std::lock_guard lock(mutex_);
    if (awaitedPong_ && *awaitedPong_ == payload) {
        pongArrived_ = true;
        changed_.notify_all();
    }
}

void BeastRelayTransport::Connection::runOnIO(const std::function<void(Done)>& operation) {
    auto pending = std::make_shared<Pending>();
    asio::post(ioc_, [this, pending, operation] {
        operation([this, pending](error_code ec) {
            std::lock_guard lock(mutex_);
            pending->done = true;
            pending->ec = ec;
            changed_.notify_all();
        });
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pending->done || closing_ || finished_; });
    if (pending->done && !pending->ec) return;
    if (closing_ || !pending->done) throw RelayError(RelayError::Code::closed);
    throwError(pending->ec, "relay connection");
}

RelayMessage BeastRelayTransport::Connection::receive() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (closing_) throw RelayError(RelayError::Code::closed);
        if (!inbox_.empty()) {
            RelayMessage message = std::move(inbox_.front());
            inbox_.pop_front();
            ensureReading(lock);
            return message;
        }
        throwIfGone(lock);
        ensureReading(lock);
        changed_.wait(lock);
    }
}

void BeastRelayTransport::Connection::send(const std::string& text) {
    std::lock_guard serial(writeMutex_);
    {
        std::unique_lock lock(mutex_);
        throwIfGone(lock);
    }
    auto owned = std::make_shared<const std::string>(text);
    runOnIO([this, owned](Done done) { socket_->write(owned, std::move(done)); });
}

void BeastRelayTransport::Connection::ping() {
    std::lock_guard serial(pingMutex_);
    const std::string payload = "orvo-" + std::to_string(++pingCounter_);
    {
        std::unique_lock lock(mutex_);
        throwIfGone(lock);
        awaitedPong_ = payload;
        pongArrived_ = false;
        // The pong comes in through the reader: make sure one is running.
        ensureReading(lock);
    }
    struct Reset {
        Connection& c;
        ~Reset() {
            std::lock_guard lock(c.mutex_);
            c.awaitedPong_.reset();
        }
    } reset{*this};
    runOnIO([this, payload](Done done) { socket_->ping(payload, std::move(done)); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pongArrived_ || closing_ || failure_ || finished_; });
    if (pongArrived_) return;
    throwIfGone(lock);
}

void BeastRelayTransport::Connection::shutdown() noexcept {
    std::call_once(shutdownOnce_, [this] {
        bool running;
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            changed_.notify_all();
            running = thread_.joinable();
        }
        if (!running) return;
        asio::post(ioc_, [this] {
            socket_->close([this] {
                std::lock_guard lock(mutex_);
                socketClosed_ = true;
                changed_.notify_all();
            });
        });
        {
            // The close handshake is bounded by the stream's time-out and the socket's
            // timer; the wait here is bounded too, whatever the I/O thread is doing.
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, settings_.closeTimeout + std::chrono::seconds(3),
                              [&] { return socketClosed_ || finished_; });
        }
        // Timers of the stream that have not fired yet would keep the I/O thread
        // running; nothing on the socket is wanted any more.
        work_.reset();
        ioc_.stop();
        thread_.join();
    });
}

BeastRelayTransport::BeastRelayTransport() : BeastRelayTransport(Settings{}) {}

BeastRelayTransport::BeastRelayTransport(Settings settings) : settings_(std::move(settings)) {}

BeastRelayTransport::~BeastRelayTransport() { close(); }

std::shared_ptr<BeastRelayTransport::Connection> BeastRelayTransport::current() const {
    std::lock_guard lock(mutex_);
    if (!current_) throw RelayError(RelayError::Code::closed);
    return current_;
}

void BeastRelayTransport::connect(const std::string& url, const std::string& bearerText) {
    auto target = parseTarget(url);
    if (!target) throw RelayError(RelayError::Code::notWebSocketURL);
    // Through the proxy the environment names, as HTTPS requests go.
    if (target->secure) target->proxy = RelayProxy::forHost(target->host);
    if (bearerText.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw std::invalid_argument("relay credential holds a line break or NUL");
    // Every copy the connection keeps is wiping storage.
    const SecretText bearer(bearerText.data(), bearerText.size());
    auto connection = std::make_shared<Connection>(settings_);
    {
        // close() from another thread ends the attempt.
        std::lock_guard lock(mutex_);
        connecting_ = connection;
    }
    try {
        connection->open(*target, bearer);
    } catch (...) {
        std::lock_guard lock(mutex_);
        if (connecting_ == connection) connecting_.reset();
        throw;
    }
    std::shared_ptr<Connection> previous;
    {
        std::lock_guard lock(mutex_);
        if (connecting_ != connection) {
            connection->shutdown();
            throw RelayError(RelayError::Code::closed);
        }
        connecting_.reset();
        previous = std::exchange(current_, connection);
    }
    // The relay client closes before it connects again; a connection left open is closed here.
    if (previous) previous->shutdown();
}

void BeastRelayTransport::send(const std::string& text) { current()->send(text); }

std::string BeastRelayTransport::receive() { return current()->receive().text; }

RelayMessage BeastRelayTransport::receiveMessage() { return current()->receive(); }

void BeastRelayTransport::ping() { current()->ping(); }

void BeastRelayTransport::close() noexcept {
    std::shared_ptr<Connection> connection, connecting;
    {
        std::lock_guard lock(mutex_);
        connection = std::exchange(current_, nullptr);
        connecting = std::exchange(connecting_, nullptr);
    }
    if (connecting) connecting->shutdown();
    if (connection) connection->shutdown();
}

bool isAllowedRelayURL(const std::string& url) { return parseTarget(url).has_value(); }

}  // namespace orvo
