#pragma once
#include <functional>
#include <optional>
#include <string_view>

namespace orvo {

// The seam of the inter-process notifications with which the application wakes
// a running agent: names without payload, delivered to every process that
// observes the name, not queued for processes that are not running.
class NotificationCenter {
public:
    using Handler = std::function<void()>;
    using Token = int;

    virtual ~NotificationCenter() = default;

    // Tells every current observer of `name`, in any process of this user.
    // Reports nothing and cannot fail from the caller's point of view.
    virtual void post(std::string_view name) noexcept = 0;

    // Registers `handler` for `name`. Handlers of one center run one at a time
    // on the center's own delivery thread, once for each post of the name; they
    // must not throw. The registration lasts as long as the center. Returns the
    // registration token, or none when the registration fails.
    virtual std::optional<Token> observe(std::string_view name, Handler handler) = 0;
};

}  // namespace orvo
