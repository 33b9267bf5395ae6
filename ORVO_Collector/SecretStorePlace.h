#pragma once
#include <string_view>

#include "OrvoCollectorAgent/Runtime/SecretStore.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"

namespace orvo {

// Where this computer's secret store keeps the device key, as the store
// itself answers (never guessed from the environment):
//   file:          a file in the collector's folder, where no Secret Service
//                  answered when the key was written;
//   secretService: the desktop's keyring, through the Secret Service;
//   locked:        the keyring holds it but is locked, so nothing can use it;
//   noAnswer:      the keyring that keeps it did not answer (no session bus,
//                  no Secret Service, a failed call);
//   unreadable:    the store failed to answer;
//   none:          no device key is kept.
enum class SecretStorePlace { file, secretService, locked, noAnswer, unreadable, none };

// `system`: the store both programs use (the Secret Service with its file
// fallback); `files`: that fallback's file store.
SecretStorePlace secretStorePlace(SecretStore& system, SecretStore& files, const CollectorLog& log = {}) noexcept;

std::string_view text(SecretStorePlace place) noexcept;

}  // namespace orvo
