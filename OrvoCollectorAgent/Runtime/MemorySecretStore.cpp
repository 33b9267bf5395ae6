/*
 * Keeps secrets in a name-ordered map behind one mutex, which each method holds for its whole
 * body.
 */
#include "OrvoCollectorAgent/Runtime/MemorySecretStore.h"

namespace orvo {

std::optional<SecretBytes> MemorySecretStore::read(const std::string& name) {
    std::lock_guard guard(lock_);
    const auto it = items_.find(name);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

void MemorySecretStore::write(const std::string& name, const SecretBytes& value) {
    std::lock_guard guard(lock_);
    // Writing a name that exists replaces its value.
    items_.insert_or_assign(name, value);
}

void MemorySecretStore::delete_(const std::string& name) {
    std::lock_guard guard(lock_);
    items_.erase(name);
}

std::vector<std::string> MemorySecretStore::names() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> result;
    result.reserve(items_.size());
    // Map iteration gives the names in ascending order.
    for (const auto& [name, value] : items_) result.push_back(name);
    return result;
}

}  // namespace orvo
