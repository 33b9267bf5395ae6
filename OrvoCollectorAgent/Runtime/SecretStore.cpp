#include "OrvoCollectorAgent/Runtime/SecretStore.h"

namespace orvo {

SecretStoreError::SecretStoreError(std::int32_t status)
    : std::runtime_error("secret store status " + std::to_string(status)), status_(status) {}

}  // namespace orvo
