#include "ORVO_Collector/QueryLogCount.h"

#include <fstream>
#include <iterator>
#include <string_view>

#include "OrvoCollectorKit/Wire/JCS.h"

namespace orvo {

std::int64_t countReceivedSearches(const std::string& path) noexcept {
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return 0;
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return 0;
        std::int64_t count = 0;
        std::size_t start = 0;
        while (start < bytes.size()) {
            std::size_t end = bytes.find('\n', start);
            if (end == std::string::npos) end = bytes.size();
            const std::string_view line(bytes.data() + start, end - start);
            start = end + 1;
            if (line.empty()) continue;
            try {
                const JSONValue entry = JCS::parse(line);
                const JSONValue* event = entry.member("event");
                if (event && event->isString() && event->asString() == "received") ++count;
            } catch (const std::exception&) {
                // A line that does not decode is skipped, as the log's own reader does.
            }
        }
        return count;
    } catch (...) {
        return 0;
    }
}

}  // namespace orvo
