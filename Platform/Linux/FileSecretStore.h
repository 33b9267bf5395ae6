#pragma once
#include <string>
#include <string_view>

#include "OrvoCollectorAgent/Runtime/SecretStore.h"

namespace orvo {

// Secrets as files, where no Secret Service answers: one file per secret in
// `<state folder>/secrets/<space>`, folders 0700, files 0600 written under a
// new name (O_EXCL) and renamed into place. Nothing is ever opened through a
// link. Failures throw SecretStoreError (`param` for a name that cannot be a
// file name, `io` for the rest; a failed read names its secret).
class FileSecretStore final : public SecretStore {
public:
    FileSecretStore(std::string stateFolder, std::string space);

    std::optional<SecretBytes> read(const std::string& name) override;
    void write(const std::string& name, const SecretBytes& value) override;
    void delete_(const std::string& name) override;

    // The folder that holds the files.
    std::string folder() const;
    // 1 to 128 characters of A-Z a-z 0-9 "." "_" "-", not beginning with ".".
    static bool isValidName(std::string_view name) noexcept;

private:
    std::optional<SecretBytes> readFile(const std::string& name);

    std::string stateFolder_;
    std::string space_;
};

}  // namespace orvo
