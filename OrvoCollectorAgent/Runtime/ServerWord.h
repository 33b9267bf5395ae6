#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvoCollectorKit/Wire/UploadBodies.h"

namespace orvo {

// One answer of the server about one entry's content, as it comes: a refusal
// of the upload's begin, content or completion (its status and error code),
// the completion's answer, or the entry's disposition in an accepted manifest.
// `settles` is the one reading of all of them: only the server's own word that
// it holds the content settles an entry verified or held.
class ServerWord {
public:
    // What the answer makes of the entry.
    enum class Settles {
        verified,         // the completion verified the declared digest
        held,             // the server holds the content already (nothing more to send)
        transferFailed,   // withheld as transfer_failed
        digestMismatch,   // the server got other bytes: the content is checked and sent again
        retry,            // may pass (408, 429, 5xx): the entry stays queued
        revoked,          // the device is revoked: the entry stays queued and the run ends
        needed,           // disposition "needed": to be sent
        outOfScope,       // disposition "out_of_scope"
        notTransferable,  // disposition "not_transferable"
    };

    // The 409 codes that say the server holds the content; no other code
    // does, whatever words it holds.
    static constexpr std::array<std::string_view, 3> heldCodes{"upload_not_needed", "already_verified", "not_needed"};

    static ServerWord refusal(std::int64_t status, std::optional<std::string> code);
    static ServerWord completion(const CompleteResponse& answer);
    // "needed", "held", "out_of_scope" or "not_transferable".
    static ServerWord disposition(std::string name);

    // What the answer settles an entry declared with `declaredSha256` as.
    Settles settles(const std::optional<std::string>& declaredSha256 = std::nullopt) const;

private:
    enum class Kind { refusal, completion, disposition };
    ServerWord(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::int64_t status_ = 0;
    std::optional<std::string> code_;  // a refusal's error code, a disposition's name
    std::optional<CompleteResponse> answer_;
};

}  // namespace orvo
