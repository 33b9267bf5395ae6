#include "Platform/Linux/CurlHTTPSession.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "OrvoCollectorKit/Client/ServerURL.h"
#include "OrvoCollectorKit/Client/URL.h"
#include "OrvoCollectorKit/Wire/WipingAllocator.h"
#include "Platform/Linux/WipingLibraryHeap.h"

namespace orvo {

using Clock = std::chrono::steady_clock;

// An easy handle with the multi handle that drives its transfers, and what
// one request needs around them, kept from one request to the next.
struct CurlHTTPSession::Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    // The sockets curl asks to be watched, each with what for (CURL_POLL_IN, _OUT, _INOUT).
    std::vector<std::pair<curl_socket_t, int>> sockets;
    // curl never watches more than five sockets for one transfer; room is kept so that noting one never allocates.
    static constexpr std::size_t maxSockets = 8;
    bool socketsOverflowed = false;
    std::vector<pollfd> polled;
    // When curl's next timer is due; none while it has none.
    std::optional<Clock::time_point> due;
    // The request's header lines, one after another, and curl's list over them.
    // The lines may carry a credential: wiped after each request, and any block
    // left behind as they grow is wiped when freed.
    std::vector<char, WipingAllocator<char>> lines;
    std::vector<curl_slist> nodes;

    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (multi) curl_multi_cleanup(multi);
        if (easy) curl_easy_cleanup(easy);
    }
};

namespace {

// Already done when the program was loaded; kept for the order it states.
void globalInit() { (void)installWipingLibraryHeap(); }

bool isToken(std::string_view s) { return isValidHeaderName(s); }

// A body held in memory up to this size is handed to curl whole (POSTFIELDS), and
// curl then writes it in the same send as the header block (its own limit for
// that is 64 KiB); a larger one goes through the read callback, uncopied.
constexpr std::size_t maxBodyInHeaderWrite = 60 * 1024;

// State shared with curl's callbacks for one request.
struct Transfer {
    const HTTPRequest* request = nullptr;
    HTTPResponse response;
    // Request body.
    const Bytes* body = nullptr;
    std::size_t bodyOffset = 0;
    const HTTPStreamingBody* streaming = nullptr;
    std::uint64_t streamed = 0;
    // An exception thrown inside a callback: kept here, since it must never
    // unwind through libcurl, and rethrown once curl_easy_perform has returned.
    std::exception_ptr callbackError;
    bool providerShort = false;
    // The body went to curl whole (POSTFIELDS): curl could send it again by itself.
    bool bodyHeldByCurl = false;
    int sendings = 0;
    bool resendRefused = false;
    bool cancelled = false;
    bool tooLarge = false;
};

std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    try {
        WipingBytes& body = t->response.body;
        if (const auto& limit = t->request->maxResponseBytes) {
            if (n > *limit - std::min<std::uint64_t>(*limit, body.size())) {
                t->tooLarge = true;
                return n == 0 ? 1 : 0;  // any count but n aborts the transfer
            }
            // Grow by doubling, but never reserve beyond the bound.
            if (body.capacity() - body.size() < n)
                body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
                    *limit, std::max<std::uint64_t>(body.capacity() * 2, body.size() + n))));
        }
        body.insert(body.end(), reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + n);
        return n;
    } catch (...) {
        t->callbackError = std::current_exception();
        return n == 0 ? 1 : 0;
    }
}

std::string_view trimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    try {
        std::string_view line(data, n);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new status line (an interim 1xx answer came first): keep only the final answer's fields.
            t->response.headers = HTTPHeaders();
            return n;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return n;  // the blank line, or a malformed field
        std::string_view name = line.substr(0, colon);
        if (!isToken(name)) return n;
        t->response.headers.add(std::string(name), std::string(trimOWS(line.substr(colon + 1))));
        return n;
    } catch (...) {
        t->callbackError = std::current_exception();
        return n == 0 ? 1 : 0;
    }
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t capacity = size * count;
    if (t->streaming) {
        const std::uint64_t left = t->streaming->length - t->streamed;
        if (left == 0) return 0;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, capacity));
        std::size_t got = 0;
        try {
            got = t->streaming->provider(reinterpret_cast<std::uint8_t*>(buffer), want);
        } catch (...) {
            t->callbackError = std::current_exception();
            return CURL_READFUNC_ABORT;
        }
        if (got == 0 || got > want) {
            // The provider ended before the announced length (or overran its buffer).
            t->providerShort = true;
            return CURL_READFUNC_ABORT;
        }
        t->streamed += got;
        return got;
    }
    if (!t->body) return 0;
    const std::size_t left = t->body->size() - t->bodyOffset;
    const std::size_t n = std::min(left, capacity);
    if (n > 0) std::memcpy(buffer, t->body->data() + t->bodyOffset, n);
    t->bodyOffset += n;
    return n;
}

// Called before every sending of the request, curl's own resending on a fresh
// connection included (when a kept-alive one closed before any answer). A body
// read through the callback cannot be sent again (curl cannot rewind it) and the
// request fails; a body curl holds whole is refused a second sending too, so the
// caller sees the same failure and decides on a retry itself, whichever way the
// body was given.
int onPrerequest(void* user, char*, char*, int, int) noexcept {
    auto* t = static_cast<Transfer*>(user);
    if (++t->sendings > 1 && t->bodyHeldByCurl) {
        t->resendRefused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto* t = static_cast<Transfer*>(user);
    if (t->request->cancellation && t->request->cancellation->isCancelled()) {
        t->cancelled = true;
        return 1;  // aborts the transfer
    }
    return 0;
}

CURLcode onSSLContext(CURL*, void* sslContext, void* user) noexcept {
    const auto* path = static_cast<const std::filesystem::path*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    if (!store || X509_STORE_load_file(store, path->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

// curl names a socket to watch, changes what for, or drops it.
int onCurlSocket(CURL*, curl_socket_t socket, int what, void* user, void*) noexcept {
    auto* h = static_cast<CurlHTTPSession::Handle*>(user);
    auto& watched = h->sockets;
    const auto it = std::find_if(watched.begin(), watched.end(), [&](const auto& w) { return w.first == socket; });
    if (what == CURL_POLL_REMOVE) {
        if (it != watched.end()) watched.erase(it);
    } else if (it != watched.end()) {
        it->second = what;
    } else if (watched.size() < watched.capacity()) {
        watched.emplace_back(socket, what);
    } else {
        h->socketsOverflowed = true;  // the transfer fails rather than go unwatched
        return -1;
    }
    return 0;
}

// curl wants to be called again after `ms` milliseconds (-1: not at all).
int onCurlTimer(CURLM*, long ms, void* user) noexcept {
    auto* h = static_cast<CurlHTTPSession::Handle*>(user);
    if (ms < 0) {
        h->due.reset();
    } else {
        // curl rounds its wait down to whole milliseconds: one more keeps a wake
        // from coming before the timer is due (and curl finding nothing to do).
        h->due = Clock::now() + std::chrono::milliseconds(ms == 0 ? 0 : ms + 1);
    }
    return 0;
}

// What poll said of a socket, as curl reads it for a socket watched that way.
int readiness(const pollfd& p) {
    int ev = 0;
    if (p.events & POLLIN) {
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) ev |= CURL_CSELECT_IN;
        if (p.revents & (POLLPRI | POLLNVAL)) ev |= CURL_CSELECT_ERR;
    }
    if (p.events & POLLOUT) {
        if (p.revents & POLLOUT) ev |= CURL_CSELECT_OUT;
        if (p.revents & (POLLERR | POLLHUP | POLLPRI | POLLNVAL)) ev |= CURL_CSELECT_ERR;
    }
    return ev;
}

// The longest wait without a look at the request's cancellation, as curl's own
// loop for a single transfer has it.
constexpr std::chrono::milliseconds longestWait{1000};

// Runs the handle's transfer to its end on this thread: curl is called when a
// socket it watches is ready or its timer is due, and told which, so that it
// does not poll the socket again itself. Returns the transfer's result.
CURLcode driveTransfer(CurlHTTPSession::Handle& h, const HTTPRequest& request, bool& cancelled) {
    h.sockets.clear();
    h.socketsOverflowed = false;
    h.due.reset();
    CURLMcode mcode = curl_multi_add_handle(h.multi, h.easy);
    if (mcode != CURLM_OK) return mcode == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
    // Detached however the transfer ends; one cut short loses its connection.
    struct Detach {
        CurlHTTPSession::Handle& h;
        ~Detach() { curl_multi_remove_handle(h.multi, h.easy); }
    } detach{h};

    int running = 1;
    mcode = curl_multi_socket_action(h.multi, CURL_SOCKET_TIMEOUT, 0, &running);
    while (mcode == CURLM_OK && running > 0 && !h.socketsOverflowed) {
        if (request.cancellation && request.cancellation->isCancelled()) {
            cancelled = true;
            return CURLE_ABORTED_BY_CALLBACK;
        }
        auto wait = longestWait;
        if (h.due) {
            const auto now = Clock::now();
            if (*h.due <= now) {
                h.due.reset();
                mcode = curl_multi_socket_action(h.multi, CURL_SOCKET_TIMEOUT, 0, &running);
                continue;
            }
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*h.due - now));
        }
        h.polled.clear();
        for (const auto& [socket, what] : h.sockets) {
            short events = 0;
            if (what & CURL_POLL_IN) events |= POLLIN;
            if (what & CURL_POLL_OUT) events |= POLLOUT;
            h.polled.push_back(pollfd{socket, events, 0});
        }
        const int ready = ::poll(h.polled.data(), static_cast<nfds_t>(h.polled.size()), static_cast<int>(wait.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            mcode = CURLM_INTERNAL_ERROR;
            break;
        }
        if (ready == 0) {
            // Nothing moved: curl checks its time-outs (the idle rule among them).
            if (h.due && *h.due <= Clock::now()) h.due.reset();
            mcode = curl_multi_socket_action(h.multi, CURL_SOCKET_TIMEOUT, 0, &running);
            continue;
        }
        // curl may drop or add sockets while it acts on one: the list polled stays as it was.
        for (const pollfd& p : h.polled) {
            const int ev = p.revents ? readiness(p) : 0;
            if (ev == 0) continue;
            mcode = curl_multi_socket_action(h.multi, p.fd, ev, &running);
            if (mcode != CURLM_OK || running == 0) break;
        }
    }
    if (h.socketsOverflowed) return CURLE_OUT_OF_MEMORY;
    if (mcode != CURLM_OK) return mcode == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(h.multi, &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == h.easy) return message->data.result;
    return CURLE_BAD_FUNCTION_ARGUMENT;  // curl ended the transfer without a result: never seen
}

// The request's header fields as curl's list, over one block of lines kept in
// the handle: "Name: value", or "Name;" for an empty value (curl's way of
// sending one; "Name:" would remove the field), then the removals of curl's own
// defaults that no caller asked for: "Accept", "Expect", and the form
// "Content-Type" a body sent as POSTFIELDS would get.
curl_slist* headerList(CurlHTTPSession::Handle& h, const HTTPHeaders& headers) {
    constexpr std::string_view removals[] = {"Accept:", "Expect:", "Content-Type:"};
    const bool asked[] = {headers.contains("Accept"), headers.contains("Expect"), headers.contains("Content-Type")};
    std::size_t total = 0, count = 0;
    for (const auto& [name, value] : headers.fields()) {
        total += name.size() + (value.empty() ? 1 : 2 + value.size()) + 1;
        ++count;
    }
    for (std::size_t i = 0; i < 3; ++i)
        if (!asked[i]) {
            total += removals[i].size() + 1;
            ++count;
        }
    if (h.lines.capacity() < total) {
        // A fresh block: the one given up is wiped when freed.
        decltype(h.lines) fresh;
        fresh.reserve(total);
        h.lines.swap(fresh);
    }
    h.lines.resize(total);
    h.nodes.resize(count);
    char* at = h.lines.data();
    std::size_t node = 0;
    const auto put = [&](std::string_view a, std::string_view b, std::string_view c) {
        h.nodes[node].data = at;
        h.nodes[node].next = node + 1 < count ? &h.nodes[node + 1] : nullptr;
        ++node;
        for (std::string_view piece : {a, b, c}) {
            if (!piece.empty()) std::memcpy(at, piece.data(), piece.size());
            at += piece.size();
        }
        *at++ = '\0';
    };
    for (const auto& [name, value] : headers.fields()) {
        if (value.empty())
            put(name, ";", {});
        else
            put(name, ": ", value);
    }
    for (std::size_t i = 0; i < 3; ++i)
        if (!asked[i]) put(removals[i], {}, {});
    return count ? h.nodes.data() : nullptr;
}

// What a failed connection or TLS handshake comes down to, from the socket's
// error and the certificate check's result that curl keeps on the handle.
HTTPTransportError::Cause transportCause(CURLcode code, CURL* handle) {
    using Cause = HTTPTransportError::Cause;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Cause::nameNotFound;
        case CURLE_COULDNT_CONNECT: {
            long error = 0;
            if (curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &error) != CURLE_OK) return Cause::unspecified;
            if (error == ECONNREFUSED) return Cause::connectionRefused;
            if (error == ENETUNREACH || error == EHOSTUNREACH) return Cause::networkUnreachable;
            return Cause::unspecified;
        }
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ISSUER_ERROR: {
            long result = X509_V_OK;
            if (curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &result) != CURLE_OK) return Cause::unspecified;
            switch (result) {
                case X509_V_ERR_HOSTNAME_MISMATCH:
                case X509_V_ERR_IP_ADDRESS_MISMATCH:
                    return Cause::certificateNameMismatch;
                case X509_V_ERR_CERT_HAS_EXPIRED:
                case X509_V_ERR_CERT_NOT_YET_VALID:
                    return Cause::certificateExpired;
                case X509_V_OK:
                case X509_V_ERR_UNSPECIFIED:
                    // The chain was good: curl checks the name itself after it, and a
                    // name that does not match leaves "unspecified" as the result.
                    return code == CURLE_PEER_FAILED_VERIFICATION ? Cause::certificateNameMismatch : Cause::unspecified;
                default:
                    return Cause::untrustedCertificate;
            }
        }
        default:
            return Cause::unspecified;
    }
}

HTTPTransportError transportError(CURLcode code, CURL* handle) {
    using Kind = HTTPTransportError::Kind;
    Kind kind = Kind::other;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            kind = Kind::couldNotConnect;
            break;
        case CURLE_OPERATION_TIMEDOUT:
            kind = Kind::timedOut;
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
            kind = Kind::tls;
            break;
        case CURLE_SEND_ERROR:
        // A streamed body cannot be sent again on a new connection after the old one was cut.
        case CURLE_SEND_FAIL_REWIND:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            kind = Kind::connectionLost;
            break;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            kind = Kind::invalidRequest;
            break;
        default:
            break;
    }
    // curl's message names the failure class only; it carries no request data.
    return HTTPTransportError(kind, std::string("http transport: ") + curl_easy_strerror(code), static_cast<int>(code),
                              transportCause(code, handle));
}

HTTPTransportError tooLarge() {
    return HTTPTransportError(HTTPTransportError::Kind::responseTooLarge, "http answer: body larger than allowed");
}

HTTPTransportError invalidRequest(const char* what) {
    return HTTPTransportError(HTTPTransportError::Kind::invalidRequest, std::string("http request refused: ") + what);
}

}  // namespace

CurlHTTPSession::CurlHTTPSession() : CurlHTTPSession(Settings{}) {}

CurlHTTPSession::CurlHTTPSession(Settings settings) : settings_(std::move(settings)) { globalInit(); }

CurlHTTPSession::~CurlHTTPSession() {
    for (Handle* h : idleHandles_) delete h;
}

CurlHTTPSession::Handle* CurlHTTPSession::acquireHandle() {
    {
        std::lock_guard lock(poolMutex_);
        if (!idleHandles_.empty()) {
            Handle* h = idleHandles_.back();
            idleHandles_.pop_back();
            return h;
        }
    }
    auto handle = std::make_unique<Handle>();
    handle->sockets.reserve(Handle::maxSockets);
    handle->polled.reserve(Handle::maxSockets);
    handle->easy = curl_easy_init();
    handle->multi = curl_multi_init();
    if (!handle->easy || !handle->multi) throw std::bad_alloc();
    CURLM* m = handle->multi;
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, onCurlSocket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, handle.get());
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, onCurlTimer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, handle.get());
    // The connections kept alive, as a handle on its own would keep them.
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 5L);
    CURL* h = handle->easy;
    // What every request of this session shares, set once per handle.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings_.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, settings_.idleBytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.idleTimeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (settings_.extraCAFile) {
        curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);  // the store is extended per connection
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<std::filesystem::path*>(&*settings_.extraCAFile));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrerequest);
    return handle.release();
}

void CurlHTTPSession::releaseHandle(Handle* handle, bool reusable) {
    // The lines held the request's header fields, a credential among them.
    if (!handle->lines.empty()) OPENSSL_cleanse(handle->lines.data(), handle->lines.size());
    if (!reusable) {
        // A failed transfer may leave the handle half-used: it is not trusted again.
        delete handle;
        return;
    }
    std::lock_guard lock(poolMutex_);
    try {
        idleHandles_.push_back(handle);
    } catch (const std::bad_alloc&) {
        delete handle;
    }
}

HTTPResponse CurlHTTPSession::perform(const HTTPRequest& request) {
    // Everything that would make the request unsafe is refused before any byte is sent.
    const std::optional<URL> parsed = request.parsedURL ? std::nullopt : URL::parse(request.url);
    const URL* url = request.parsedURL ? &*request.parsedURL : parsed ? &*parsed : nullptr;
    if (!url || !isAllowedServerURL(*url)) throw invalidRequest("address outside the allowed schemes and hosts");
    if (!isToken(request.method)) throw invalidRequest("method");
    for (const auto& [name, value] : request.headers.fields())
        if (!isValidHeaderName(name) || !isValidHeaderValue(value)) throw invalidRequest("header field");
    const bool bodyless = request.method == "GET" || request.method == "HEAD";
    if (bodyless && (request.body || request.streamingBody)) throw invalidRequest("body on GET or HEAD");
    if (request.streamingBody && !request.streamingBody->provider) throw invalidRequest("streaming body without provider");
    if (request.cancellation) request.cancellation->throwIfCancelled();

    Handle* handle = acquireHandle();
    struct Release {
        CurlHTTPSession* self;
        Handle* handle;
        bool reusable = false;
        ~Release() { self->releaseHandle(handle, reusable); }
    } release{this, handle};
    CURL* h = handle->easy;

    Transfer t;
    t.request = &request;
    const Bytes emptyBody;
    Bytes gathered;
    if (request.streamingBody && request.streamingBody->length <= maxBodyInHeaderWrite) {
        // A small streamed body (a small file's upload) is read whole first, so
        // that it too goes out with the header block; a provider that fails or
        // ends short fails the request as it would while sending, but before
        // any byte of it is sent.
        const HTTPStreamingBody& streamed = *request.streamingBody;
        gathered.resize(static_cast<std::size_t>(streamed.length));
        std::size_t at = 0;
        while (at < gathered.size()) {
            const std::size_t want = gathered.size() - at;
            const std::size_t got = streamed.provider(gathered.data() + at, want);
            if (got == 0 || got > want)
                throw HTTPTransportError(HTTPTransportError::Kind::bodyProvider,
                                         "http request: body shorter than announced",
                                         static_cast<int>(CURLE_ABORTED_BY_CALLBACK));
            at += got;
        }
        t.body = &gathered;
    } else if (request.streamingBody) {
        t.streaming = &*request.streamingBody;
    } else {
        t.body = request.body ? &*request.body : &emptyBody;
    }

    // The options common to every request were set when the handle was made
    // (acquireHandle); each request sets every option it may change, so none of
    // the previous request's remains on a reused handle.
    curl_easy_setopt(h, CURLOPT_URL, url->text().c_str());
    // A server elsewhere is reached through the proxy the environment names
    // (https_proxy, HTTPS_PROXY, no_proxy, read by libcurl itself), as behind
    // a firm's or a home's proxy; a server on this machine never through one.
    curl_easy_setopt(h, CURLOPT_PROXY, isLoopbackHost(url->host()) ? "" : nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList(*handle, request.headers));
    // An announced length beyond the bound is refused before its first byte;
    // a body without one is counted as it arrives (onWrite). 0: no bound.
    const bool bounded = request.maxResponseBytes && request.method != "HEAD";
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(bounded ? std::min<std::uint64_t>(*request.maxResponseBytes, INT64_MAX) : 0));
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);

    // The method. A body held in memory and small enough goes out as curl's
    // POSTFIELDS, which curl writes with the header block in one send; a larger
    // or streamed one is read through the callback after the header block. The
    // bytes on the wire are the same either way: the request line names the
    // method, Content-Length the length, and no Content-Type, Expect or chunked
    // coding is added that the request did not carry.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (!t.streaming && t.body->size() <= maxBodyInHeaderWrite) {
        curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
        curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body->size()));
        t.bodyHeldByCurl = !t.body->empty();
        static const char noBytes[1] = {0};
        curl_easy_setopt(h, CURLOPT_POSTFIELDS,
                         t.body->empty() ? noBytes : reinterpret_cast<const char*>(t.body->data()));
    } else {
        // Every other method sends a body of known length (empty when none was
        // given), read through the callback: no form encoding, no chunking.
        const std::uint64_t length = t.streaming ? t.streaming->length : t.body->size();
        curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
    }

    const CURLcode code = driveTransfer(*handle, request, t.cancelled);
    // Callbacks must not outlive the request's own data.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    if (code != CURLE_OK) {
        if (t.callbackError) std::rethrow_exception(t.callbackError);
        if (t.cancelled) throw CancelledError();
        if (t.resendRefused) throw transportError(CURLE_SEND_FAIL_REWIND, h);
        if (t.tooLarge || (code == CURLE_FILESIZE_EXCEEDED && request.maxResponseBytes)) throw tooLarge();
        if (t.providerShort)
            throw HTTPTransportError(HTTPTransportError::Kind::bodyProvider, "http request: body shorter than announced",
                                     static_cast<int>(code));
        throw transportError(code, h);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = status;
    // A server that answers other than success may not have read the body and
    // may leave the rest unread without closing: the next request on that
    // connection would wait out the idle time. Its connection goes with the handle.
    const bool sentBody = t.streaming ? t.streaming->length > 0 : !t.body->empty();
    release.reusable = !(sentBody && status >= 300);
    return std::move(t.response);
}

}  // namespace orvo
