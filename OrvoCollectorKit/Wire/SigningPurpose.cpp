/*
 * Maps each signing purpose to its wire text and back. text switches over the enum, and
 * signingPurposeFromText scans kAll comparing each purpose's text. A text outside the ten listed
 * gives no purpose.
 */
#include "OrvoCollectorKit/Wire/SigningPurpose.h"

namespace orvo {

namespace {
// kAll is in declaration order, as allSigningPurposes states. A purpose missing from here can
// neither be read from text nor be listed.
constexpr std::array<SigningPurpose, 10> kAll = {
    SigningPurpose::enroll,     SigningPurpose::rotate,     SigningPurpose::manifest,  SigningPurpose::freeze,
    SigningPurpose::scopeAck,   SigningPurpose::pauseState, SigningPurpose::liveResult, SigningPurpose::liveQuery,
    SigningPurpose::prioritise, SigningPurpose::serverKey,
};
}  // namespace

std::string_view text(SigningPurpose purpose) noexcept {
    switch (purpose) {
        case SigningPurpose::enroll: return "enroll";
        case SigningPurpose::rotate: return "rotate";
        case SigningPurpose::manifest: return "manifest";
        case SigningPurpose::freeze: return "freeze";
        case SigningPurpose::scopeAck: return "scope-ack";
        case SigningPurpose::pauseState: return "pause-state";
        case SigningPurpose::liveResult: return "live-result";
        case SigningPurpose::liveQuery: return "live-query";
        case SigningPurpose::prioritise: return "prioritise";
        case SigningPurpose::serverKey: return "server-key";
    }
    return "";
}

std::optional<SigningPurpose> signingPurposeFromText(std::string_view t) noexcept {
    for (SigningPurpose p : kAll)
        if (text(p) == t) return p;
    return std::nullopt;
}

const std::array<SigningPurpose, 10>& allSigningPurposes() noexcept { return kAll; }

}  // namespace orvo
