#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvoCollectorKit/Client/Cancellation.h"
#include "OrvoCollectorKit/Client/URL.h"
#include "OrvoCollectorKit/Wire/Bytes.h"
#include "OrvoCollectorKit/Wire/WipingAllocator.h"

namespace orvo {

// Header fields in the order they were added. Names are matched without regard
// to ASCII letter case; a name may occur more than once.
class HTTPHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    HTTPHeaders() = default;
    HTTPHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

    void add(std::string name, std::string value);
    // Replaces every field of that name by one field (added at the end when new).
    void set(std::string name, std::string value);
    // The first field of that name.
    std::optional<std::string> value(std::string_view name) const;
    bool contains(std::string_view name) const { return value(name).has_value(); }

    const std::vector<Field>& fields() const noexcept { return fields_; }
    bool empty() const noexcept { return fields_.empty(); }

    friend bool operator==(const HTTPHeaders&, const HTTPHeaders&) = default;

private:
    std::vector<Field> fields_;
};

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) noexcept;

// A header value may hold no CR, LF or NUL (a split value would forge headers);
// a name must be a non-empty HTTP token.
bool isValidHeaderName(std::string_view name) noexcept;
bool isValidHeaderValue(std::string_view value) noexcept;

// Supplies a request body piece by piece: fills at most `capacity` bytes at
// `buffer` and returns how many it wrote; the pieces together must be exactly
// the announced length. It may throw; the request then fails with that error.
using HTTPBodyProvider = std::function<std::size_t(std::uint8_t* buffer, std::size_t capacity)>;

struct HTTPStreamingBody {
    std::uint64_t length = 0;
    HTTPBodyProvider provider;
};

// One request. The session sends exactly the listed header fields; beyond them it
// adds only what the protocol itself needs ("Host", "Content-Length").
struct HTTPRequest {
    std::string method;  // "GET", "HEAD", "POST", "PUT", "PATCH", ...
    std::string url;     // absolute; must pass isAllowedServerURL
    HTTPHeaders headers;
    // Absent: no body. A method other than GET and HEAD then sends an empty body
    // ("Content-Length: 0"). GET and HEAD never carry a body.
    std::optional<Bytes> body;
    // Used instead of `body` when set.
    std::optional<HTTPStreamingBody> streamingBody;
    // The request ends with CancelledError once this token is cancelled.
    std::optional<CancellationToken> cancellation;
    // The most answer-body bytes to keep; absent: no bound. An answer announced
    // or grown beyond it ends the request, as soon as that is known, with
    // HTTPTransportError kind responseTooLarge.
    std::optional<std::uint64_t> maxResponseBytes;
    // `url` as the caller has already parsed it, when it has: a session then
    // takes it instead of parsing `url` again (it still applies the URL rule).
    std::optional<URL> parsedURL;
};

// The bound on a JSON answer of the collector's servers (and on any answer the
// collector keeps): larger is a malformed response.
inline constexpr std::uint64_t maxAnswerBytes = 64ull * 1024 * 1024;

// The final answer to a request (redirects are never followed, so a 3xx is an answer too).
struct HTTPResponse {
    std::int64_t status = 0;
    HTTPHeaders headers;
    // An answer may carry a secret (a credential): every block the body
    // passes through while it grows, and its last one, is wiped when freed.
    WipingBytes body;
};

// A request that got no HTTP answer: the connection failed, TLS verification
// failed, the server went silent for the idle time, or the request could not be
// sent at all (an address outside the URL rule, an unsafe header), or the answer
// outgrew the request's bound. Cancellation is reported as CancelledError instead.
class HTTPTransportError : public std::runtime_error {
public:
    enum class Kind { invalidRequest, couldNotConnect, tls, timedOut, connectionLost, bodyProvider, responseTooLarge, other };
    // Within a kind, what a person is told went wrong, where the session can
    // tell (a refused connection is not a name that was not found, and a
    // certificate for another name is not an untrusted one).
    enum class Cause {
        unspecified,
        nameNotFound,             // couldNotConnect: the host name did not resolve
        connectionRefused,        // couldNotConnect: nothing listens at the address
        networkUnreachable,       // couldNotConnect: no route to the host or its network
        untrustedCertificate,     // tls: the chain does not lead to a trusted authority
        certificateNameMismatch,  // tls: the certificate is for another name
        certificateExpired,       // tls: outside the certificate's validity
    };

    HTTPTransportError(Kind kind, std::string what, int detail = 0, Cause cause = Cause::unspecified)
        : std::runtime_error(std::move(what)), kind_(kind), cause_(cause), detail_(detail) {}

    Kind kind() const noexcept { return kind_; }
    Cause cause() const noexcept { return cause_; }
    int detail() const noexcept { return detail_; }  // the implementation's own code (libcurl's, for the Linux session)

private:
    Kind kind_;
    Cause cause_;
    int detail_;
};

// The URL-loading seam of the collector client and of uploads. One session may
// serve several threads at once; each perform() call is one request, sent once
// (no retry, no redirect), with TLS peer and host-name verification always on.
class HTTPSession {
public:
    virtual ~HTTPSession() = default;

    // Sends the request and waits for the whole answer. Throws HTTPTransportError
    // when no answer arrived, CancelledError when the request's token was
    // cancelled, or the body provider's own exception (std::bad_alloc included).
    // A failed request leaves the session fit for the next one.
    virtual HTTPResponse perform(const HTTPRequest& request) = 0;
};

}  // namespace orvo
