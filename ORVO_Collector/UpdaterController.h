#pragma once
#include <functional>
#include <optional>
#include <string>

namespace orvo {

// The application's own update check: it reads a small feed over https,
// checks the feed's signature with the public key the build carries, and tells
// whether a newer version exists. It installs nothing: updates come from the
// system's package manager.
//
// Feed: the JSON object {"version": "<major>.<minor>.<patch>"} at `feed`; its
// signature, an ECDSA P-256 signature over SHA-256 of the feed's bytes (DER, as
// `openssl dgst -sha256 -sign` writes it), at `feed` followed by ".sig".
// `publicKey`: the Base64 text of the DER SubjectPublicKeyInfo.
class UpdaterController {
public:
    struct Settings {
        std::string feed;
        std::string publicKey;
    };
    // The body of a GET of an address; throws when there is none.
    using Fetch = std::function<std::string(const std::string& url)>;

    enum class Outcome { upToDate, available, failed };
    struct Result {
        Outcome outcome = Outcome::failed;
        std::string version;  // the feed's version, when it was read
    };

    UpdaterController(Settings settings, Fetch fetch, std::string currentVersion);

    // Started only with an https feed and a key, neither still a placeholder.
    static bool shouldStart(const Settings& settings);
    bool started() const noexcept { return started_; }
    // Whether the custodian can ask for a check now.
    bool canCheckForUpdates() const noexcept { return started_ && !checking_; }

    // The user-asked check; synchronous. Failed when not started.
    Result checkForUpdates();
    // The line the panel shows for a result.
    static std::string message(const Result& result);

    // Whether `signature` (DER) verifies `data` under the DER public key.
    static bool verify(const std::string& data, const std::string& signature, const std::string& publicKeyDER);
    // -1, 0 or 1 comparing dotted decimal versions; none when one does not parse.
    static std::optional<int> compareVersions(const std::string& a, const std::string& b);

private:
    Settings settings_;
    Fetch fetch_;
    std::string currentVersion_;
    bool started_ = false;
    bool checking_ = false;
};

}  // namespace orvo
