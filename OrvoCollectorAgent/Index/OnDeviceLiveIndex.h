#pragma once
#include <memory>

#include "OrvoCollectorAgent/Index/OnDeviceIndex.h"
#include "OrvoCollectorKit/Live/LiveIndex.h"

namespace orvo {

// The relay's search side over the on-device index. Takes the index's lock
// only to count; the index's search takes it itself.
class OnDeviceLiveIndex final : public LiveIndex {
public:
    explicit OnDeviceLiveIndex(std::shared_ptr<OnDeviceIndex> index) : index_(std::move(index)) {}

    void validate(const std::string& text) const override;
    // The limit is clamped into 1...200 first, so the index never refuses it.
    LiveSearchResult search(const std::string& text, std::int64_t limit) override;
    std::int64_t itemCount() override;

    const std::shared_ptr<OnDeviceIndex>& index() const noexcept { return index_; }

private:
    std::shared_ptr<OnDeviceIndex> index_;
};

}  // namespace orvo
