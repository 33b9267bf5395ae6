#pragma once
#include "OrvoCollectorAgent/Sources/MboxReader.h"

namespace orvo {

// mbox files split by GMime's stream parser over the file itself: message
// bodies stay in the file (the parser keeps offsets, not copies), so memory
// does not grow with the file or with one huge message.
class GMimeMboxReader : public MboxReader {
public:
    GMimeMboxReader();
    void read(int fd, const std::function<void(const MboxMessage&)>& each) const override;
};

}  // namespace orvo
