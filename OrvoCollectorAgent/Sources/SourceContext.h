#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "OrvoCollectorKit/Walk/FileSystemSource.h"
#include "OrvoCollectorKit/Wire/CollectorLimits.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo {

// What every personal-data source is given for one walk.
struct SourceContext {
    std::string home;
    std::optional<std::string> accountID;
    // Where the source stages the content it copies for this walk.
    std::string stagingDirectory;
    CollectorLimits limits;
    std::optional<std::string> dateStart;
    std::optional<std::string> dateEnd;
    std::shared_ptr<FileSystemSource> fs;
    // A new identifier on every call.
    std::function<std::string()> mintID;
    // Told of content staged only for the time of the walk (entry, path).
    std::function<void(const ManifestEntry&, const std::string&)> transientStaging;
};

}  // namespace orvo
