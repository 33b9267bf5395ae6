/*
 * Lets only one upload of each SHA-256 run at a time: claim waits under the mutex until the
 * content is free and then adds it to busy_, and each Claim's destructor removes it and wakes
 * every waiter.
 */
#include "OrvoCollectorAgent/Runtime/ContentUploads.h"

#include <chrono>

#include "OrvoCollectorKit/Client/Cancellation.h"

namespace orvo {

ContentUploads::Claim::~Claim() {
    if (owner_) owner_->release(sha256_);
}

ContentUploads::Claim ContentUploads::claim(const std::string& sha256, const std::function<bool()>& keepWaiting) {
    bool waited = false;
    std::unique_lock held(mutex_);
    while (busy_.contains(sha256)) {
        waited = true;
        // Asked without the lock: the question may read the store.
        held.unlock();
        const bool goOn = !keepWaiting || keepWaiting();
        held.lock();
        if (!goOn) throw CancelledError();
        if (!busy_.contains(sha256)) break;
        // Waits at most one slice, so keepWaiting is asked again even without a release; the loop
        // checks busy_ again after each wake.
        released_.wait_for(held, std::chrono::milliseconds(sliceMilliseconds));
    }
    busy_.insert(sha256);
    return Claim(this, sha256, waited);
}

std::size_t ContentUploads::busyCount() const {
    const std::lock_guard held(mutex_);
    return busy_.size();
}

void ContentUploads::release(const std::string& sha256) noexcept {
    {
        const std::lock_guard held(mutex_);
        busy_.erase(sha256);
    }
    released_.notify_all();
}

}  // namespace orvo
