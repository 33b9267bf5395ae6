#pragma once
// Starts tests/server/echo_server.py (a scriptable HTTP(S) server on loopback)
// and talks to its control endpoints. Header-only: included by the test files
// that need a real server.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Client/HTTPSession.h"
#include "OrvoCollectorKit/Wire/Base64URL.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "Platform/Linux/CurlHTTPSession.h"
#include "tests/support/TestSupport.h"

namespace orvo::test {

struct RecordedRequest {
    std::string method;
    std::string path;
    HTTPHeaders headers;
    std::string body;
    std::int64_t clientPort = 0;  // tells the client's connections apart
};

class EchoServer {
public:
    struct Options {
        bool http = false;
        std::vector<std::string> certHosts;  // default: localhost, 127.0.0.1, ::1
    };

    EchoServer() : EchoServer(Options{}) {}
    explicit EchoServer(Options options) : http_(options.http) {
        std::vector<std::string> argv{"/usr/bin/python3", (sourceDir() / "tests/server/echo_server.py").string()};
        if (http_) {
            argv.push_back("--http");
        } else {
            argv.push_back("--cert-dir");
            argv.push_back(dir_.path().string());
            for (const auto& h : options.certHosts) {
                argv.push_back("--cert-host");
                argv.push_back(h);
            }
        }
        child_ = std::make_unique<ChildProcess>(argv);
        auto line = child_->readLine(std::chrono::seconds(30));
        if (!line || line->rfind("READY ", 0) != 0) throw std::runtime_error("echo server did not start");
        port_ = std::stoi(line->substr(6));
        control_ = makeSession();
    }

    int port() const { return port_; }
    std::string origin(const std::string& host = "127.0.0.1") const {
        return std::string(http_ ? "http" : "https") + "://" + host + ":" + std::to_string(port_);
    }
    std::filesystem::path caFile() const { return dir_ / "ca.pem"; }

    // A session that trusts the server's test CA.
    std::shared_ptr<CurlHTTPSession> makeSession(CurlHTTPSession::Settings settings = {}) const {
        if (!http_) settings.extraCAFile = caFile();
        return std::make_shared<CurlHTTPSession>(settings);
    }

    // Appends answers (a JSON array of steps, see echo_server.py).
    void script(const std::string& stepsJSON) {
        auto r = control("POST", "/__control/script", stepsJSON);
        if (r.status != 200) throw std::runtime_error("echo server refused the script");
    }
    void reset() { control("POST", "/__control/reset", ""); }

    std::vector<RecordedRequest> requests() {
        auto r = control("GET", "/__control/requests", std::nullopt);
        const JSONValue list = readResponseJSON(std::string(r.body.begin(), r.body.end()));
        std::vector<RecordedRequest> out;
        for (const auto& item : list.asArray()) {
            RecordedRequest rec;
            rec.method = item.member("method")->asString();
            rec.path = item.member("path")->asString();
            for (const auto& h : item.member("headers")->asArray())
                rec.headers.add(h.asArray()[0].asString(), h.asArray()[1].asString());
            auto body = Base64::decode(item.member("body_b64")->asString());
            if (!body) throw std::runtime_error("bad recorded body");
            rec.body.assign(body->begin(), body->end());
            if (const JSONValue* port = item.member("client_port")) rec.clientPort = port->asInt();
            out.push_back(std::move(rec));
        }
        return out;
    }

private:
    HTTPResponse control(const std::string& method, const std::string& path, std::optional<std::string> body) {
        HTTPRequest r;
        r.method = method;
        r.url = origin() + path;
        if (body) r.body = Bytes(body->begin(), body->end());
        return control_->perform(r);
    }

    bool http_;
    TempDir dir_;
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
    std::shared_ptr<CurlHTTPSession> control_;
};

// A JSON string literal of the text, for building scripts.
inline std::string jsonText(const std::string& text) {
    std::string out;
    JCS::escape(text, out);
    return out;
}

}  // namespace orvo::test
