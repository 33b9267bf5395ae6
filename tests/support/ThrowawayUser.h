#pragma once
// An ordinary user made for one test (root only) and removed with it, so that
// what a custodian's own account may and may not see is what the test sees.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace orvo::test {

class ThrowawayUser {
public:
    // Why no user can be made here, or none when one can.
    static std::optional<std::string> unavailable() {
        if (::geteuid() != 0) return "needs root to make an ordinary user";
        if (!commandExists("useradd") && !std::filesystem::exists("/usr/sbin/useradd")) return "useradd is not installed";
        if (!commandExists("setpriv")) return "setpriv (util-linux) is not installed";
        return std::nullopt;
    }

    // A user named orvo-t<random> whose home is a new folder under `parent`
    // (which every user may pass through).
    explicit ThrowawayUser(const std::filesystem::path& parent) : ThrowawayUser(parent, std::string()) {}
    // The same with its home at `parent`/`homeName` (made anew): for files
    // stored elsewhere that name their home.
    ThrowawayUser(const std::filesystem::path& parent, const std::string& homeName) {
        name_ = "orvo-t" + std::to_string(std::random_device{}() % 100000000);
        home_ = parent / (homeName.empty() ? name_ : homeName);
        if (!homeName.empty()) std::filesystem::remove_all(home_);
        std::filesystem::create_directories(home_);
        const auto made = runProcess({useradd(), "-M", "-N", "-g", "nogroup", "-d", home_.string(), "-s",
                                      "/usr/sbin/nologin", name_});
        if (made.exitCode != 0) throw std::runtime_error("useradd failed: " + made.err);
        const passwd* pw = ::getpwnam(name_.c_str());
        if (!pw) throw std::runtime_error("the new user is not in the user database");
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        if (::chown(home_.c_str(), uid_, gid_) != 0 || ::chmod(home_.c_str(), 0700) != 0)
            throw std::runtime_error("cannot give the home folder to the new user");
    }
    ~ThrowawayUser() {
        runProcess({std::filesystem::exists("/usr/sbin/userdel") ? "/usr/sbin/userdel" : "userdel", "-f", name_});
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }
    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;

    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::filesystem::path& home() const { return home_; }

    // argv run as this user (its ids alone, no supplementary groups; the
    // environment stays as it is).
    std::vector<std::string> as(const std::vector<std::string>& argv) const {
        std::vector<std::string> all{std::filesystem::exists("/usr/bin/setpriv") ? "/usr/bin/setpriv" : "setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                     "--clear-groups", "--"};
        all.insert(all.end(), argv.begin(), argv.end());
        return all;
    }

    // Gives a file or folder made by the test to this user.
    void own(const std::filesystem::path& path) const {
        if (::chown(path.c_str(), uid_, gid_) != 0) throw std::runtime_error("cannot chown " + path.string());
    }

private:
    static std::string useradd() { return std::filesystem::exists("/usr/sbin/useradd") ? "/usr/sbin/useradd" : "useradd"; }

    std::string name_;
    std::filesystem::path home_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace orvo::test
