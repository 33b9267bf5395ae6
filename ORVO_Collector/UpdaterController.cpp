/*
 * Whether checks can run is decided once, in the constructor. checkForUpdates then fetches the
 * feed and its ".sig", decodes the Base64 key, verifies the signature and only then parses the
 * feed's "version" and compares it with the running version. Every step that fails leaves the
 * result at its default, failed with no version, and an exception from any step does the same.
 * checking_ refuses a second check while one is running, and is cleared once the check returns.
 */
#include "ORVO_Collector/UpdaterController.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <vector>

#include "OrvoCollectorKit/Wire/Base64URL.h"
#include "OrvoCollectorKit/Wire/JCS.h"

namespace orvo {

UpdaterController::UpdaterController(Settings settings, Fetch fetch, std::string currentVersion)
    : settings_(std::move(settings)), fetch_(std::move(fetch)), currentVersion_(std::move(currentVersion)) {
    // A missing fetch function keeps the controller from starting just as bad settings do, so
    // checkForUpdates then returns failed.
    started_ = shouldStart(settings_) && static_cast<bool>(fetch_);
}

bool UpdaterController::shouldStart(const Settings& settings) {
    // A feed or key that still holds this marker counts as not set up.
    constexpr std::string_view placeholder = "REPLACE_WITH_";
    return settings.feed.starts_with("https://") && settings.feed.find(placeholder) == std::string::npos &&
           !settings.publicKey.empty() && settings.publicKey.find(placeholder) == std::string::npos;
}

bool UpdaterController::verify(const std::string& data, const std::string& signature,
                               const std::string& publicKeyDER) {
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(publicKeyDER.data());
    // A null key means the bytes are not a DER public key, and the check fails without touching
    // the signature.
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &keyBytes, static_cast<long>(publicKeyDER.size()));
    if (!key) return false;
    bool ok = false;
    // Only EC keys are tried; a key of any other type leaves ok false whatever the signature.
    if (EVP_PKEY_is_a(key, "EC")) {
        if (EVP_MD_CTX* context = EVP_MD_CTX_new()) {
            // Both calls must return exactly 1, since other values mean a bad signature or an
            // error.
            ok = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                 EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                  reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
            EVP_MD_CTX_free(context);
        }
    }
    EVP_PKEY_free(key);
    return ok;
}

std::optional<int> UpdaterController::compareVersions(const std::string& a, const std::string& b) {
    const auto parse = [](const std::string& text) -> std::optional<std::vector<long>> {
        std::vector<long> parts;
        std::size_t start = 0;
        while (true) {
            const std::size_t end = text.find('.', start);
            const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // Up to 9 digits fit in a long, so stol cannot overflow; an empty part ("", "1..2",
            // "1.") or any non-digit rejects the whole text.
            if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos)
                return std::nullopt;
            parts.push_back(std::stol(part));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return parts;
    };
    auto left = parse(a), right = parse(b);
    if (!left || !right) return std::nullopt;
    const std::size_t n = std::max(left->size(), right->size());
    // Padding with zeros makes "1.2" equal "1.2.0", and vector comparison then goes part by part:
    // "1.10" against "1.9" is [1,10] > [1,9], giving 1.
    left->resize(n, 0);
    right->resize(n, 0);
    if (*left < *right) return -1;
    if (*left > *right) return 1;
    return 0;
}

UpdaterController::Result UpdaterController::checkForUpdates() {
    // A check asked for while one is running, or before the controller started, gets the default
    // failed result.
    if (!started_ || checking_) return {};
    checking_ = true;
    Result result;
    try {
        const std::string feed = fetch_(settings_.feed);
        const std::string signature = fetch_(settings_.feed + ".sig");
        const auto key = Base64::decode(settings_.publicKey);
        if (key && verify(feed, signature, std::string(key->begin(), key->end()))) {
            const JSONValue document = JCS::parse(feed);
            const JSONValue* version = document.member("version");
            if (version && version->isString()) {
                // A version that does not parse leaves the outcome failed and the version empty.
                if (const auto order = compareVersions(version->asString(), currentVersion_)) {
                    result.version = version->asString();
                    result.outcome = *order > 0 ? Outcome::available : Outcome::upToDate;
                }
            }
        }
    } catch (...) {
        // Resetting drops any version already set, so a failed result never names one.
        result = {};
    }
    checking_ = false;
    return result;
}

std::string UpdaterController::message(const Result& result) {
    switch (result.outcome) {
        case Outcome::upToDate: return "ORVO Collector is up to date.";
        case Outcome::available:
            return "ORVO Collector " + result.version + " is available. Install it with your system's software updates.";
        case Outcome::failed: break;
    }
    return "Could not check for updates. Try again later.";
}

}  // namespace orvo
