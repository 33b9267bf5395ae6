#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "OrvoCollectorKit/Wire/SecretBytes.h"

namespace orvo {

// A failed secret-store call, with the store's status code. The codes are
// those of the platform keychain; stores elsewhere map their failures onto
// the same codes. The message holds the code only, never a name's secret.
class SecretStoreError : public std::runtime_error {
public:
    explicit SecretStoreError(std::int32_t status);
    std::int32_t status() const noexcept { return status_; }
    friend bool operator==(const SecretStoreError& a, const SecretStoreError& b) noexcept { return a.status_ == b.status_; }

    static constexpr std::int32_t itemNotFound = -25300;          // never thrown: a missing item is no error
    static constexpr std::int32_t param = -50;                    // a name the store cannot hold
    static constexpr std::int32_t io = -36;                       // reading or writing the store failed
    static constexpr std::int32_t notAvailable = -25291;          // the store did not answer
    static constexpr std::int32_t interactionNotAllowed = -25308; // the store is locked

private:
    std::int32_t status_;
};

// The seam of the device identity's secrets: named byte strings. Names are
// short text keys ("device-key", "device-key-next", "device-credential").
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The bytes stored under `name`, or none. Throws SecretStoreError.
    virtual std::optional<SecretBytes> read(const std::string& name) = 0;
    // Stores `value` under `name`, replacing what was there. Throws SecretStoreError.
    virtual void write(const std::string& name, const SecretBytes& value) = 0;
    // Removes `name`; a name that is not stored counts as success. Throws SecretStoreError.
    // (`delete` is a C++ keyword, hence the underscore.)
    virtual void delete_(const std::string& name) = 0;
};

}  // namespace orvo
