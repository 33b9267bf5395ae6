/*
 * Runs the reference server as a Python child process and talks to it over HTTP through libcurl.
 * The constructor turns ReferenceServerOptions into command-line arguments. start reads the first
 * line the child prints, a flat JSON object whose port, base URL, origin, control URL and optional
 * CA file later requests use. restart reruns the saved arguments pinned to the same port. request
 * makes one blocking libcurl call, control wraps it for the control URL and demands a 2xx status,
 * and the remaining helpers build small JSON bodies for control.
 */
#include "tests/support/ReferenceServer.h"

#include <curl/curl.h>

#include <signal.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace orvo::test {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Quotes text as a single-quoted Python literal, escaping backslashes and single quotes: a\b'c
// becomes 'a\\b\'c'.
std::string pythonString(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

// The server runs as a module rather than as a script, its compiled modules
// kept in the build folder: Python compiles a script's source at every start,
// and an environment that sets PYTHONDONTWRITEBYTECODE would have it compile
// the server's modules too. Hundreds of tests start a server.
std::string serverLauncher() {
    // The server's folder goes first on sys.path, so run_module finds the reference_server module
    // there; the arguments after the -c script become the module's sys.argv.
    std::string dir = std::filesystem::path(ORVO_TEST_SERVER).parent_path().string();
    return "import sys, runpy\n"
           "sys.pycache_prefix = " + pythonString(ORVO_PYCACHE_DIR) + "\n"
           "sys.dont_write_bytecode = False\n"
           "sys.path.insert(0, " + pythonString(dir) + ")\n"
           "runpy.run_module('reference_server', run_name='__main__', alter_sys=True)\n";
}

// curl_global_init must run before other libcurl use and only once; call_once makes every server
// constructor share a single run.
void globalCurlInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl write callback; returning the full size tells libcurl that every byte was taken.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::size_t appendHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) headers->clear();  // a new response (after 100 Continue)
    // Lines without a colon, such as the status line and the closing blank line, add nothing.
    // Names and values are trimmed of surrounding whitespace, the CRLF included.
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        auto trim = [](std::string s) {
            while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
            std::size_t i = 0;
            while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
            return s.substr(i);
        };
        headers->emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return size * count;
}

// ASCII case-insensitive comparison, used because HTTP header names ignore case.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Encodes a code point below 0x10000 as one to three UTF-8 bytes. For example, 0xE9 gives 0xC0|3 =
// C3, then 0x80|0x29 = A9.
void appendUTF8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string quoteJSON(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

// Returns the first header whose name matches ignoring case; appendHeader keeps only the last
// response's lines.
std::optional<std::string> HTTPReply::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (equalsIgnoringCase(k, name)) return v;
    return std::nullopt;
}

// Finds the first "name": pair anywhere in the text without parsing, so a nested member of the
// same name can match. A string value is unescaped, and any other value runs to the next comma,
// brace or whitespace. For example, "port" in {"ready":true,"port":8443} gives "8443".
std::optional<std::string> flatJSONMember(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\"";
    std::size_t at = 0;
    while ((at = json.find(key, at)) != std::string::npos) {
        std::size_t i = at + key.size();
        while (i < json.size() && std::isspace(static_cast<unsigned char>(json[i]))) ++i;
        // Key text not followed by a colon, such as the same text used as a value, is skipped and
        // the search goes on after it.
        if (i >= json.size() || json[i] != ':') {
            at += key.size();
            continue;
        }
        ++i;
        while (i < json.size() && std::isspace(static_cast<unsigned char>(json[i]))) ++i;
        if (i >= json.size()) return std::nullopt;
        if (json[i] == '"') {
            std::string out;
            for (++i; i < json.size() && json[i] != '"'; ++i) {
                if (json[i] != '\\') {
                    out += json[i];
                    continue;
                }
                if (++i >= json.size()) return std::nullopt;
                switch (json[i]) {
                    case 'n': out += '\n'; break;
                    case 't': out += '\t'; break;
                    case 'r': out += '\r'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'u':
                        if (i + 4 >= json.size()) return std::nullopt;
                        appendUTF8(out, static_cast<unsigned>(std::stoul(json.substr(i + 1, 4), nullptr, 16)));
                        i += 4;
                        break;
                    default: out += json[i];
                }
            }
            return out;
        }
        std::size_t end = i;
        while (end < json.size() && json[end] != ',' && json[end] != '}' &&
               !std::isspace(static_cast<unsigned char>(json[end])))
            ++end;
        std::string token = json.substr(i, end - i);
        // A literal null counts as absent; numbers and true/false come back as their text.
        if (token == "null") return std::nullopt;
        return token;
    }
    return std::nullopt;
}

ReferenceServer::ReferenceServer(ReferenceServerOptions options) {
    globalCurlInit();
    dir_ = std::make_unique<TempDir>();
    // "--port 0" lets the server choose its port; argv[4] is that "0", replaced after start by the
    // port it chose.
    std::vector<std::string> argv = {kPython, "-c", serverLauncher(), "--port", "0",
                                     "--data-dir", (dir_->path() / "data").string()};
    // TLS choice: plain HTTP, a given certificate and key, or by default certificates the server
    // makes in the temp folder's pki directory.
    if (options.http) {
        argv.push_back("--http");
    } else if (!options.certFile.empty()) {
        argv.insert(argv.end(), {"--cert", options.certFile, "--key", options.keyFile});
    } else {
        argv.push_back("--cert-dir");
        argv.push_back((dir_->path() / "pki").string());
    }
    if (!options.uploadMode.empty()) {
        argv.push_back("--upload-mode");
        argv.push_back(options.uploadMode);
    }
    if (options.chunkSize) {
        argv.push_back("--chunk-size");
        argv.push_back(std::to_string(*options.chunkSize));
    }
    for (const auto& token : options.enrollmentTokens) {
        argv.push_back("--enrollment-token");
        argv.push_back(token);
    }
    if (options.keepState) {
        argv.push_back("--state-file");
        argv.push_back((dir_->path() / "state").string());
    }
    if (options.chaos) {
        argv.push_back("--chaos");
        argv.push_back(std::to_string(*options.chaos));
    }
    if (options.chaosSeed) {
        argv.push_back("--chaos-seed");
        argv.push_back(std::to_string(*options.chaosSeed));
    }
    for (const auto& extra : options.extraArguments) argv.push_back(extra);
    // Kept so that start can fall back to it when the ready line names no CA file.
    certCAFile_ = options.certCAFile;
    start(argv);
    // A restart comes back on the same port, so the addresses the client holds stay valid.
    argv_ = argv;
    argv_[4] = std::to_string(port_);
}

void ReferenceServer::start(const std::vector<std::string>& argv) {
    process_ = std::make_unique<ChildProcess>(argv);
    // Waits up to 60 seconds for the first line; no line throws.
    auto line = process_->readLine(std::chrono::seconds(60));
    if (!line) throw std::runtime_error("reference server did not print its ready line");
    readyLine_ = *line;
    // The ready line must carry "ready": true and all four addresses;
    // {"ready":true,"port":8443,...} sets port_ to 8443.
    if (flatJSONMember(readyLine_, "ready") != std::optional<std::string>("true"))
        throw std::runtime_error("reference server: unexpected ready line: " + readyLine_);
    auto port = flatJSONMember(readyLine_, "port");
    auto base = flatJSONMember(readyLine_, "base_url");
    auto origin = flatJSONMember(readyLine_, "origin");
    auto control = flatJSONMember(readyLine_, "control_url");
    if (!port || !base || !origin || !control)
        throw std::runtime_error("reference server: incomplete ready line: " + readyLine_);
    port_ = std::stoi(*port);
    baseURL_ = *base;
    origin_ = *origin;
    controlURL_ = *control;
    caFile_ = flatJSONMember(readyLine_, "ca_file").value_or("");
    if (caFile_.empty() && !certCAFile_.empty()) caFile_ = certCAFile_;
}

ReferenceServer::~ReferenceServer() { stop(); }

void ReferenceServer::stop() {
    if (process_) process_->stop();
}

void ReferenceServer::kill() {
    // Sends SIGKILL to the process group whose id is the child's pid, then to the child itself;
    // stop afterwards reaps it.
    if (process_ && process_->pid() > 0) {
        ::kill(-process_->pid(), SIGKILL);
        ::kill(process_->pid(), SIGKILL);
    }
    stop();  // reaps it
}

void ReferenceServer::restart() {
    stop();
    // argv_ has the port pinned, so the addresses are read again from the new ready line but keep
    // the same port.
    start(argv_);
}

std::string ReferenceServer::mintEnrollmentLink() const {
    auto link = flatJSONMember(control("POST", "/enrollment-link"), "link");
    if (!link) throw std::runtime_error("reference server: no link in the enrollment-link answer");
    return *link;
}

std::string ReferenceServer::scopeDigest() const {
    // The answer's first member is the digest of the scope to accept.
    auto digest = flatJSONMember(control("GET", "/scope"), "digest");
    if (!digest) throw std::runtime_error("reference server: no digest in the scope answer");
    return *digest;
}

HTTPReply ReferenceServer::request(const std::string& method, const std::string& url, const std::string& body,
                                   const std::vector<std::string>& headers) const {
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    HTTPReply reply;
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // An empty Expect: header stops libcurl from sending Expect: 100-continue and waiting before
    // it sends the body.
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // A HEAD answer has no body, so NOBODY keeps libcurl from waiting for one.
    if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    // POSTFIELDS with an explicit size sends the body as given, even an empty one. The custom
    // method then replaces the POST this implies, which is how PUT and PATCH carry bodies.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    // NOSIGNAL stops libcurl from using signals for its timeouts, which matters when requests run
    // on several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    if (!caFile_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    CURLcode rc = curl_easy_perform(curl);
    // The status is read only on success; a transport error throws after the header list and
    // handle are freed.
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK)
        throw std::runtime_error(std::string("request to the reference server failed: ") + curl_easy_strerror(rc));
    return reply;
}

std::string ReferenceServer::control(const std::string& method, const std::string& path,
                                     const std::string& json) const {
    std::vector<std::string> headers;
    if (!json.empty()) headers.push_back("Content-Type: application/json");
    // A control answer outside 2xx throws, with its status and body in the message.
    HTTPReply reply = request(method, controlURL_ + path, json, headers);
    if (reply.status < 200 || reply.status > 299)
        throw std::runtime_error("control " + method + " " + path + " answered " + std::to_string(reply.status) +
                                 ": " + reply.body);
    return reply.body;
}

void ReferenceServer::addEnrollmentToken(const std::string& token) const {
    control("POST", "/enrollment-tokens", "{\"tokens\":[" + quoteJSON(token) + "]}");
}

void ReferenceServer::setUploadMode(const std::string& mode) const {
    configure("{\"upload_mode\":" + quoteJSON(mode) + "}");
}

std::string ReferenceServer::queueCommands(const std::string& jsonCommands, const std::string& deviceID) const {
    std::string body = "{\"commands\":" + jsonCommands;
    if (!deviceID.empty()) body += ",\"device_id\":" + quoteJSON(deviceID);
    return control("POST", "/commands", body + "}");
}

std::string ReferenceServer::relayURL() const {
    const std::string scheme = origin_.rfind("https:", 0) == 0 ? "wss" : "ws";
    return scheme + origin_.substr(origin_.find(':')) + "/collector/v1/live/ws";
}

void ReferenceServer::sendLiveText(const std::string& text) const {
    control("POST", "/live/send", "{\"text\":" + quoteJSON(text) + "}");
}

void ReferenceServer::sendLiveBinary(const std::string& bytes) const {
    // Padded base64. Each full group of three bytes gives four characters, one leftover byte gives
    // two and "==", and two leftover bytes give three and "=". For example, "Ma" gives "TWE=".
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6) b64.push_back(alphabet[(v >> k) & 63]);
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        b64.push_back(alphabet[(v >> 18) & 63]);
        b64.push_back(alphabet[(v >> 12) & 63]);
        b64 += i + 1 < bytes.size() ? std::string(1, alphabet[(v >> 6) & 63]) : "=";
        b64 += "=";
    }
    control("POST", "/live/send", "{\"binary_b64\":\"" + b64 + "\"}");
}

std::string ReferenceServer::recordedRequests(const std::string& route, long since) const {
    // An empty route leaves the filter out; otherwise libcurl percent-escapes the route so that it
    // travels safely in the query.
    std::string query = "?since=" + std::to_string(since);
    if (!route.empty()) {
        char* escaped = curl_easy_escape(nullptr, route.c_str(), static_cast<int>(route.size()));
        query += "&route=";
        query += escaped;
        curl_free(escaped);
    }
    return control("GET", "/requests" + query);
}

}  // namespace orvo::test
