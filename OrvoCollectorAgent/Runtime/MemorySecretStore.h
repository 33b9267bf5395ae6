#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Runtime/SecretStore.h"

namespace orvo {

// Secrets in memory, for fixture runs and tests. Shared by reference (hold it
// in a shared_ptr); every operation takes the one lock for its whole duration
// and never throws.
class MemorySecretStore final : public SecretStore {
public:
    MemorySecretStore() = default;
    MemorySecretStore(const MemorySecretStore&) = delete;
    MemorySecretStore& operator=(const MemorySecretStore&) = delete;

    std::optional<SecretBytes> read(const std::string& name) override;
    void write(const std::string& name, const SecretBytes& value) override;
    void delete_(const std::string& name) override;

    // Every stored name, ascending.
    std::vector<std::string> names() const;

private:
    mutable std::mutex lock_;
    std::map<std::string, SecretBytes> items_;
};

}  // namespace orvo
