#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace orvo {

// What a signature is for; bound into the signing input so a signature made
// for one kind of record never passes for another.
enum class SigningPurpose { enroll, rotate, manifest, freeze, scopeAck, pauseState, liveResult, liveQuery, prioritise, serverKey };

// "enroll", "rotate", "manifest", "freeze", "scope-ack", "pause-state",
// "live-result", "live-query", "prioritise", "server-key".
std::string_view text(SigningPurpose purpose) noexcept;
std::optional<SigningPurpose> signingPurposeFromText(std::string_view text) noexcept;
// Every purpose, in declaration order.
const std::array<SigningPurpose, 10>& allSigningPurposes() noexcept;

}  // namespace orvo
