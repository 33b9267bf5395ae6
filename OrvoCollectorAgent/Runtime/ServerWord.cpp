/*
 * Builds one server answer of one of three kinds and reads each into a Settles verdict. Each
 * factory fills only what its kind uses: a refusal's status and code, the completion answer, or
 * the disposition name, which is kept in code_.
 */
#include "OrvoCollectorAgent/Runtime/ServerWord.h"

#include <algorithm>

namespace orvo {

ServerWord ServerWord::refusal(std::int64_t status, std::optional<std::string> code) {
    ServerWord word(Kind::refusal);
    word.status_ = status;
    word.code_ = std::move(code);
    return word;
}

ServerWord ServerWord::completion(const CompleteResponse& answer) {
    ServerWord word(Kind::completion);
    word.answer_ = answer;
    return word;
}

ServerWord ServerWord::disposition(std::string name) {
    ServerWord word(Kind::disposition);
    word.code_ = std::move(name);
    return word;
}

// Completion and disposition always return inside the switch; only a refusal reaches the status
// checks below.
ServerWord::Settles ServerWord::settles(const std::optional<std::string>& declaredSha256) const {
    switch (kind_) {
    case Kind::completion:
        // Verified only as the content that was declared.
        if (answer_->transferStatus == "verified" && answer_->serverSha256 && declaredSha256 &&
            *answer_->serverSha256 == *declaredSha256)
            return Settles::verified;
        return Settles::transferFailed;
    case Kind::disposition:
        if (code_ == "held") return Settles::held;
        if (code_ == "needed") return Settles::needed;
        if (code_ == "out_of_scope") return Settles::outOfScope;
        if (code_ == "not_transferable") return Settles::notTransferable;
        // An unknown disposition name settles nothing better than transferFailed.
        return Settles::transferFailed;
    case Kind::refusal: break;
    }
    // Checked before any code, so a 503 retries whatever code it carries.
    if (status_ == 408 || status_ == 429 || (status_ >= 500 && status_ <= 599)) return Settles::retry;
    // A 401 with another code, or with none, is transferFailed and not revoked.
    if (status_ == 401 && code_ == "device_revoked") return Settles::revoked;
    if (status_ == 409 && code_) {
        // Exactly these codes: "walk_already_frozen" or "upload_already_in_progress" say nothing of the content.
        if (std::find(heldCodes.begin(), heldCodes.end(), *code_) != heldCodes.end()) return Settles::held;
        if (*code_ == "digest_mismatch") return Settles::digestMismatch;
    }
    return Settles::transferFailed;
}

}  // namespace orvo
