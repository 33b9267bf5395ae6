// The same-protocol floor of a pass: a minimal libcurl-multi client that sends
// again exactly the requests a recorded pass sent (bench/replay_server.py
// record), to the replaying stub (replay_server.py serve) on the same port, so
// that every request line, header and body is the recorded one byte for byte.
//
//   bench_floor --recording DIR [--in-flight N] [--session | --load-only]
//
// --session sends the same requests through the collector's own HTTP layer
// instead (CurlHTTPSession::perform, one thread per request in flight, upload
// bodies streamed from a provider as the transfer does): the stub's count of
// requests it did not record then says whether that layer still puts the
// recorded bytes on the wire, and the CPU against plain libcurl is the layer's.
//
// The requests of one recorded connection go in their order over one easy
// handle; connections run side by side, at most N at a time (default: the most
// requests the recording had in flight at once), started in the order they first
// sent. Every upload body (tus PATCH, PUT) is hashed with SHA-256 before it is
// sent, as a client checks each file it sends. Each answer's status must be the
// recorded one (the stub answers 500 to a request it did not record).
// Prints the counts to standard output. --load-only stops once the recording is
// loaded and its requests are built, sending nothing: the CPU of such a run is
// the replay's own set-up, which a client of the protocol would not have.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Linux/CurlHTTPSession.h"

namespace {

struct Request {
    orvo::HTTPRequest http;  // the same request for the collector's HTTP layer
    std::string method;
    std::string url;
    curl_slist* headers = nullptr;
    const char* body = nullptr;
    std::size_t bodyLength = 0;
    bool upload = false;  // a file's bytes: hashed before sending
    long status = 0;      // the recorded answer's
    double start = 0;
};

struct Lane {
    std::vector<std::size_t> requests;
    std::size_t next = 0;
};

struct Mapped {
    const char* data = nullptr;
    std::size_t size = 0;
    explicit Mapped(const std::string& path) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) throw std::runtime_error("cannot open " + path);
        size = static_cast<std::size_t>(st.st_size);
        if (size) {
            void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (p == MAP_FAILED) throw std::runtime_error("cannot map " + path);
            data = static_cast<const char*>(p);
        }
        close(fd);
    }
};

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The recorded head as curl options: the request line's method and target, and
// every header line as it was, in its order; curl's own defaults that the
// recorded request did not carry are removed.
Request parse(std::string_view head, const char* body, std::size_t bodyLength) {
    Request r;
    std::size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.rfind(' ');
    r.method = std::string(line.substr(0, sp1));
    const std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string host;
    bool hasAccept = false, hasExpect = false, hasType = false;
    std::size_t pos = eol + 2;
    while (pos < head.size()) {
        eol = head.find("\r\n", pos);
        const std::string_view field = head.substr(pos, eol - pos);
        pos = eol + 2;
        if (field.empty()) break;
        const std::string_view name = field.substr(0, field.find(':'));
        std::string_view value = field.substr(name.size() + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (equalsNoCase(name, "Host")) host = value;
        hasAccept |= equalsNoCase(name, "Accept");
        hasExpect |= equalsNoCase(name, "Expect");
        hasType |= equalsNoCase(name, "Content-Type");
        if (equalsNoCase(name, "Content-Type") && value == "application/offset+octet-stream") r.upload = true;
        if (!equalsNoCase(name, "Host") && !equalsNoCase(name, "Content-Length"))
            r.http.headers.add(std::string(name), std::string(value));
        // An empty value is written "Name;" (curl's "Name:" removes a field).
        const std::string text = value.empty() ? std::string(name) + ";" : std::string(field);
        r.headers = curl_slist_append(r.headers, text.c_str());
    }
    if (!hasAccept) r.headers = curl_slist_append(r.headers, "Accept:");
    if (!hasExpect) r.headers = curl_slist_append(r.headers, "Expect:");
    if (!hasType) r.headers = curl_slist_append(r.headers, "Content-Type:");
    r.url = "http://" + host + target;
    r.body = body;
    r.bodyLength = bodyLength;
    if (r.method == "PUT") r.upload = true;
    r.http.method = r.method;
    r.http.url = r.url;
    r.http.maxResponseBytes = orvo::maxAnswerBytes;
    if (r.method != "GET" && r.method != "HEAD") {
        if (r.upload) {
            const char* at = body;
            r.http.streamingBody = orvo::HTTPStreamingBody{
                bodyLength, [at](std::uint8_t* buffer, std::size_t capacity) mutable {
                    std::memcpy(buffer, at, capacity);
                    at += capacity;
                    return capacity;
                }};
        } else if (bodyLength) {
            r.http.body = orvo::Bytes(reinterpret_cast<const std::uint8_t*>(body),
                                      reinterpret_cast<const std::uint8_t*>(body) + bodyLength);
        }
    }
    return r;
}

void hashUpload(const Request& r) {
    if (!r.upload) return;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(r.body), r.bodyLength, digest);
    volatile unsigned char sink = digest[0];
    (void)sink;
}

// The lanes through CurlHTTPSession, one thread per request in flight.
std::size_t throughSession(std::vector<Request>& all, std::deque<Lane*> waiting, std::size_t inFlight,
                           std::size_t& wrongStatus) {
    auto session = std::make_shared<orvo::CurlHTTPSession>();
    std::mutex m;
    std::size_t sent = 0, wrong = 0;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < inFlight; ++i)
        threads.emplace_back([&] {
            for (;;) {
                Lane* lane = nullptr;
                {
                    std::lock_guard lock(m);
                    if (waiting.empty()) return;
                    lane = waiting.front();
                    waiting.pop_front();
                }
                std::size_t n = 0, bad = 0;
                for (std::size_t k : lane->requests) {
                    Request& r = all[k];
                    hashUpload(r);
                    long status = 0;
                    if (r.http.streamingBody) {
                        // A provider's position is its own: each sending gets a fresh copy.
                        const orvo::HTTPRequest copy = r.http;
                        status = session->perform(copy).status;
                    } else {
                        status = session->perform(r.http).status;
                    }
                    if (status != r.status) ++bad;
                    ++n;
                }
                std::lock_guard lock(m);
                sent += n;
                wrong += bad;
            }
        });
    for (auto& t : threads) t.join();
    wrongStatus = wrong;
    return sent;
}

void setUp(CURL* h, const Request& r) {
    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, r.headers);
    if (r.method == "GET") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
        static const char empty[1] = {0};
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.bodyLength));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body ? r.body : empty);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method == "POST" ? nullptr : r.method.c_str());
    }
    hashUpload(r);
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    std::size_t inFlight = 0;
    bool viaSession = false;
    bool loadOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--recording" && i + 1 < argc) dir = argv[++i];
        else if (a == "--in-flight" && i + 1 < argc) inFlight = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--session") viaSession = true;
        else if (a == "--load-only") loadOnly = true;
        else {
            std::fprintf(stderr, "usage: bench_floor --recording DIR [--in-flight N] [--session | --load-only]\n");
            return 2;
        }
    }
    try {
        nlohmann::json index;
        std::ifstream(dir + "/index.json") >> index;
        const Mapped requests(dir + "/requests.bin");
        const Mapped answers(dir + "/answers.bin");
        std::vector<Request> all;
        std::map<long, Lane> byConnection;
        std::vector<std::pair<double, int>> events;  // the recording's in-flight count
        for (const auto& e : index) {
            const std::size_t off = e["req"][0], head = e["req"][1], body = e["req"][2];
            Request r = parse(std::string_view(requests.data + off, head), body ? requests.data + off + head : nullptr,
                              body);
            const std::size_t a = e["ans"][0];
            r.status = std::strtol(answers.data + a + 9, nullptr, 10);  // "HTTP/1.1 NNN"
            r.start = e["start"];
            events.emplace_back(e["start"].get<double>(), 1);
            events.emplace_back(e["end"].get<double>(), -1);
            byConnection[e["conn"].get<long>()].requests.push_back(all.size());
            all.push_back(std::move(r));
        }
        if (inFlight == 0) {
            std::sort(events.begin(), events.end());
            int now = 0;
            for (const auto& [t, d] : events) inFlight = std::max<std::size_t>(inFlight, static_cast<std::size_t>(now += d));
        }
        std::deque<Lane*> waiting;
        for (auto& [conn, lane] : byConnection) {
            std::sort(lane.requests.begin(), lane.requests.end(),
                      [&](std::size_t x, std::size_t y) { return all[x].start < all[y].start; });
            waiting.push_back(&lane);
        }
        std::sort(waiting.begin(), waiting.end(),
                  [&](Lane* x, Lane* y) { return all[x->requests[0]].start < all[y->requests[0]].start; });

        if (loadOnly) {
            std::printf("{\"requests\": %zu, \"connections\": %zu, \"in_flight\": %zu, \"sent\": 0}\n", all.size(),
                        byConnection.size(), inFlight);
            return 0;
        }
        if (viaSession) {
            std::size_t wrong = 0;
            const std::size_t sent = throughSession(all, waiting, inFlight, wrong);
            std::printf("{\"requests\": %zu, \"connections\": %zu, \"in_flight\": %zu, \"wrong_status\": %zu}\n", sent,
                        byConnection.size(), inFlight, wrong);
            return wrong == 0 && sent == all.size() ? 0 : 1;
        }
        curl_global_init(CURL_GLOBAL_DEFAULT);
        CURLM* multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(inFlight));
        std::vector<CURL*> idle;
        std::map<CURL*, Lane*> running;
        std::size_t sent = 0, wrongStatus = 0;
        auto startLane = [&] {
            Lane* lane = waiting.front();
            waiting.pop_front();
            CURL* h = nullptr;
            if (!idle.empty()) {
                h = idle.back();
                idle.pop_back();
            } else {
                h = curl_easy_init();
                curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
                curl_easy_setopt(h, CURLOPT_PROXY, "");
                curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
            }
            setUp(h, all[lane->requests[lane->next]]);
            running[h] = lane;
            curl_multi_add_handle(multi, h);
        };
        while (running.size() < inFlight && !waiting.empty()) startLane();
        int still = 0;
        do {
            curl_multi_perform(multi, &still);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
                if (m->msg != CURLMSG_DONE) continue;
                CURL* h = m->easy_handle;
                const CURLcode code = m->data.result;
                Lane* lane = running[h];
                curl_multi_remove_handle(multi, h);
                if (code != CURLE_OK) throw std::runtime_error(std::string("request failed: ") + curl_easy_strerror(code));
                long status = 0;
                curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
                if (status != all[lane->requests[lane->next]].status) ++wrongStatus;
                ++sent;
                if (++lane->next < lane->requests.size()) {
                    setUp(h, all[lane->requests[lane->next]]);
                    curl_multi_add_handle(multi, h);
                } else {
                    running.erase(h);
                    idle.push_back(h);
                    if (!waiting.empty()) startLane();
                }
            }
            if (running.empty()) break;
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        } while (true);
        for (CURL* h : idle) curl_easy_cleanup(h);
        curl_multi_cleanup(multi);
        std::printf("{\"requests\": %zu, \"connections\": %zu, \"in_flight\": %zu, \"wrong_status\": %zu}\n", sent,
                    byConnection.size(), inFlight, wrongStatus);
        return wrongStatus == 0 && sent == all.size() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_floor: %s\n", e.what());
        return 1;
    }
}
