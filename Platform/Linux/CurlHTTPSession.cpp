#include "Platform/Linux/CurlHTTPSession.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "OrvoCollectorKit/Client/ServerURL.h"
#include "OrvoCollectorKit/Client/URL.h"

namespace orvo {
namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    (void)list.release();
    list.reset(next);
    return true;
}

bool isToken(std::string_view s) { return isValidHeaderName(s); }

// State shared with curl's callbacks for one request.
struct Transfer {
    const HTTPRequest* request = nullptr;
    HTTPResponse response;
    // Request body.
    const Bytes* body = nullptr;
    std::size_t bodyOffset = 0;
    const HTTPStreamingBody* streaming = nullptr;
    std::uint64_t streamed = 0;
    std::exception_ptr providerError;
    bool providerShort = false;
    bool cancelled = false;
};

std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t->response.body.insert(t->response.body.end(), reinterpret_cast<std::uint8_t*>(data),
                            reinterpret_cast<std::uint8_t*>(data) + n);
    return n;
}

std::string_view trimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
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
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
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
            t->providerError = std::current_exception();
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

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request->cancellation && t->request->cancellation->isCancelled()) {
        t->cancelled = true;
        return 1;  // aborts the transfer
    }
    return 0;
}

CURLcode onSSLContext(CURL*, void* sslContext, void* user) {
    const auto* path = static_cast<const std::filesystem::path*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    if (!store || X509_STORE_load_file(store, path->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

HTTPTransportError transportError(CURLcode code) {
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
    return HTTPTransportError(kind, std::string("http transport: ") + curl_easy_strerror(code), static_cast<int>(code));
}

HTTPTransportError invalidRequest(const char* what) {
    return HTTPTransportError(HTTPTransportError::Kind::invalidRequest, std::string("http request refused: ") + what);
}

}  // namespace

CurlHTTPSession::CurlHTTPSession() : CurlHTTPSession(Settings{}) {}

CurlHTTPSession::CurlHTTPSession(Settings settings) : settings_(std::move(settings)) { globalInit(); }

CurlHTTPSession::~CurlHTTPSession() {
    for (void* h : idleHandles_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* CurlHTTPSession::acquireHandle() {
    {
        std::lock_guard lock(poolMutex_);
        if (!idleHandles_.empty()) {
            void* h = idleHandles_.back();
            idleHandles_.pop_back();
            return h;
        }
    }
    return curl_easy_init();
}

void CurlHTTPSession::releaseHandle(void* handle) {
    std::lock_guard lock(poolMutex_);
    idleHandles_.push_back(handle);
}

HTTPResponse CurlHTTPSession::perform(const HTTPRequest& request) {
    // Everything that would make the request unsafe is refused before any byte is sent.
    const auto url = URL::parse(request.url);
    if (!url || !isAllowedServerURL(*url)) throw invalidRequest("address outside the allowed schemes and hosts");
    if (!isToken(request.method)) throw invalidRequest("method");
    for (const auto& [name, value] : request.headers.fields())
        if (!isValidHeaderName(name) || !isValidHeaderValue(value)) throw invalidRequest("header field");
    const bool bodyless = request.method == "GET" || request.method == "HEAD";
    if (bodyless && (request.body || request.streamingBody)) throw invalidRequest("body on GET or HEAD");
    if (request.streamingBody && !request.streamingBody->provider) throw invalidRequest("streaming body without provider");
    if (request.cancellation) request.cancellation->throwIfCancelled();

    Slist headers;
    for (const auto& [name, value] : request.headers.fields()) {
        // "Name;" is curl's way of sending a field with an empty value ("Name:" would remove it).
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        if (!append(headers, line)) throw std::bad_alloc();
    }
    // curl's own defaults that no caller asked for.
    if (!request.headers.contains("Accept") && !append(headers, "Accept:")) throw std::bad_alloc();
    if (!request.headers.contains("Expect") && !append(headers, "Expect:")) throw std::bad_alloc();

    CURL* h = static_cast<CURL*>(acquireHandle());
    if (!h) throw std::bad_alloc();
    struct Release {
        CurlHTTPSession* self;
        CURL* h;
        ~Release() { self->releaseHandle(h); }
    } release{this, h};
    curl_easy_reset(h);

    Transfer t;
    t.request = &request;
    const Bytes emptyBody;
    if (request.streamingBody) {
        t.streaming = &*request.streamingBody;
    } else {
        t.body = request.body ? &*request.body : &emptyBody;
    }

    curl_easy_setopt(h, CURLOPT_URL, url->text().c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // never a proxy, whatever the environment says
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings_.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.idleTimeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (settings_.extraCAFile) {
        curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);  // the store is extended per connection
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<std::filesystem::path*>(&*settings_.extraCAFile));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        // Every other method sends a body of known length (empty when none was
        // given), read through the callback: no form encoding, no chunking.
        const std::uint64_t length = t.streaming ? t.streaming->length : t.body->size();
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode code = curl_easy_perform(h);
    // Callbacks must not outlive the request's own data.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    if (code != CURLE_OK) {
        if (t.providerError) std::rethrow_exception(t.providerError);
        if (t.cancelled) throw CancelledError();
        if (t.providerShort)
            throw HTTPTransportError(HTTPTransportError::Kind::bodyProvider, "http request: body shorter than announced",
                                     static_cast<int>(code));
        throw transportError(code);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = status;
    return std::move(t.response);
}

}  // namespace orvo
