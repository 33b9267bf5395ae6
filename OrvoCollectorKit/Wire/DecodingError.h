#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvo {

// The error of record readers (fromJSON) and of the response reader.
class DecodingError : public std::runtime_error {
public:
    enum class Kind {
        dataCorrupted,  // the value is not what the record allows
        keyNotFound,    // a required member is missing
        valueNotFound,  // a required member is null
        typeMismatch,   // a member has the wrong JSON type
    };

    static DecodingError dataCorrupted(std::string description) {
        return DecodingError(Kind::dataCorrupted, {}, std::move(description));
    }
    static DecodingError keyNotFound(std::string key) {
        std::string d = "no value for key \"" + key + "\"";
        return DecodingError(Kind::keyNotFound, std::move(key), std::move(d));
    }
    static DecodingError valueNotFound(std::string key) {
        std::string d = "null value for key \"" + key + "\"";
        return DecodingError(Kind::valueNotFound, std::move(key), std::move(d));
    }
    // `expected` names the JSON type the reader wanted ("string", "integer", ...).
    static DecodingError typeMismatch(std::string key, std::string_view expected) {
        std::string d = "expected " + std::string(expected) + (key.empty() ? "" : " for key \"" + key + "\"");
        return DecodingError(Kind::typeMismatch, std::move(key), std::move(d));
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& key() const noexcept { return key_; }  // empty when not about one member
    const std::string& description() const noexcept { return description_; }

private:
    DecodingError(Kind k, std::string key, std::string description)
        : std::runtime_error(description), kind_(k), key_(std::move(key)), description_(std::move(description)) {}
    Kind kind_;
    std::string key_;
    std::string description_;
};

}  // namespace orvo
