#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace orvo {

// The result of hashing one file: a digest and size that can be trusted, a
// refusal with an errno name, or "unstable" (the file changed while read).
class HashOutcome {
public:
    enum class Case { stable, refused, unstable };

    struct Stable {
        std::string sha256;  // lowercase hex, 64 characters
        std::int64_t size = 0;
        friend bool operator==(const Stable&, const Stable&) = default;
    };
    struct Refused {
        std::string code;  // errno name
        friend bool operator==(const Refused&, const Refused&) = default;
    };
    struct Unstable {
        friend bool operator==(const Unstable&, const Unstable&) = default;
    };

    static HashOutcome stable(std::string sha256, std::int64_t size) { return HashOutcome(Stable{std::move(sha256), size}); }
    static HashOutcome refused(std::string code) { return HashOutcome(Refused{std::move(code)}); }
    static HashOutcome unstable() { return HashOutcome(Unstable{}); }

    Case outcomeCase() const noexcept { return static_cast<Case>(value_.index()); }
    bool isStable() const noexcept { return outcomeCase() == Case::stable; }
    bool isRefused() const noexcept { return outcomeCase() == Case::refused; }
    bool isUnstable() const noexcept { return outcomeCase() == Case::unstable; }

    // The payload of the case, or nullptr for another case.
    const Stable* ifStable() const noexcept { return std::get_if<Stable>(&value_); }
    Stable* ifStable() noexcept { return std::get_if<Stable>(&value_); }  // so its digest can be moved out
    const Refused* ifRefused() const noexcept { return std::get_if<Refused>(&value_); }

    friend bool operator==(const HashOutcome&, const HashOutcome&) = default;

private:
    explicit HashOutcome(std::variant<Stable, Refused, Unstable> v) : value_(std::move(v)) {}
    std::variant<Stable, Refused, Unstable> value_;
};

}  // namespace orvo
