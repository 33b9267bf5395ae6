#pragma once
// A secret store that ends its own process with SIGKILL at one write, as a
// power cut or `kill -9` would, for tests that run an enrollment in a child
// process and start again over what it left.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "OrvoCollectorAgent/Runtime/SecretStore.h"

namespace orvo::test {

class KillingSecretStore final : public SecretStore {
public:
    enum class When { beforeWriting, afterWriting };

    KillingSecretStore(std::shared_ptr<SecretStore> inner, std::string name, When when)
        : inner_(std::move(inner)), name_(std::move(name)), when_(when) {}

    std::optional<SecretBytes> read(const std::string& name) override { return inner_->read(name); }
    void write(const std::string& name, const SecretBytes& value) override {
        if (name == name_ && when_ == When::beforeWriting) ::raise(SIGKILL);
        inner_->write(name, value);
        if (name == name_ && when_ == When::afterWriting) ::raise(SIGKILL);
    }
    void delete_(const std::string& name) override { inner_->delete_(name); }

private:
    std::shared_ptr<SecretStore> inner_;
    std::string name_;
    When when_;
};

// Runs `work` in a child process and waits for it: true when SIGKILL ended
// it, false when it returned (or ended otherwise).
inline bool killedInChild(const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        work();
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace orvo::test
