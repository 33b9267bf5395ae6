#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "OrvoCollectorAgent/Runtime/NotificationCenter.h"
#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"

namespace orvo {

// Notifications between the processes of one user through datagram sockets in
// the state folder's 0700 "signals" folder: each registration binds a socket
// of its own there, named after the notification and a random suffix, and a
// post sends one datagram to every socket of that name. Nothing lives in the
// abstract socket namespace, so no other user can post or listen; receivers
// also check the sender's user id. Sockets of listeners that died are removed
// by later posts.
//
// Handlers of one center run one at a time on its delivery thread, which
// starts with the first registration and sleeps in poll() until a datagram or
// the center's end.
class LinuxNotificationCenter final : public NotificationCenter {
public:
    // `log` hears of a handler that throws.
    explicit LinuxNotificationCenter(std::string stateFolder, CollectorLog log = {});
    ~LinuxNotificationCenter() override;
    LinuxNotificationCenter(const LinuxNotificationCenter&) = delete;
    LinuxNotificationCenter& operator=(const LinuxNotificationCenter&) = delete;

    void post(std::string_view name) noexcept override;
    std::optional<Token> observe(std::string_view name, Handler handler) override;

    // The folder under the state folder that holds the sockets.
    static constexpr std::string_view folderName = "signals";
    // Names are 1 to 64 characters of A-Z a-z 0-9 "." "_" "-"; others are refused.
    static bool isValidName(std::string_view name) noexcept;

private:
    struct Listener {
        Token token = 0;
        std::string name;
        std::string fileName;
        FileDescriptor socket;
        Handler handler;
    };

    void run(std::stop_token stop);
    void deliver(Listener& listener);
    void wakeThread() noexcept;

    const std::string stateFolder_;
    const CollectorLog log_;
    std::mutex mutex_;
    FileDescriptor folder_;  // the signals folder, opened by the first registration
    FileDescriptor wake_;    // eventfd that ends the delivery thread's poll
    std::vector<std::shared_ptr<Listener>> listeners_;
    Token nextToken_ = 1;
    std::jthread thread_;
};

}  // namespace orvo
