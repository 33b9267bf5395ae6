#include "OrvoCollectorAgent/Sources/WhatsAppExportSource.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

#include "OrvoCollectorAgent/Sources/SourceStaging.h"
#include "OrvoCollectorKit/Formats/WhatsAppExportSplitter.h"
#include "OrvoCollectorKit/Walk/ExclusionMatcher.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Walk/HardExclusions.h"
#include "OrvoCollectorKit/Walk/PathNormalizer.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

namespace {

bool endsWithZip(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    return tail == ".zip";
}

// The hard rules without the one for the system's own folder.
const std::vector<ExclusionRule>& rulesBesideSelf() {
    static const std::vector<ExclusionRule> rules = [] {
        std::vector<ExclusionRule> out;
        for (const ExclusionRule& rule : HardExclusions::rules()) {
            if (rule.id != HardExclusions::selfRule) out.push_back(rule);
        }
        return out;
    }();
    return rules;
}

bool directlyIn(const std::string& path, const std::string& folder) {
    std::string prefix = folder;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    prefix += '/';
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    return path.find('/', prefix.size()) == std::string::npos;
}

}  // namespace

const std::string& WhatsAppExportSource::provider() {
    static const std::string text(WhatsAppExportSplitter::sourceKind);
    return text;
}

std::vector<std::string> WhatsAppExportSource::dropped(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> kept;  // (composed name, name)
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return {};
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (endsWithZip(name)) kept.emplace_back(nfc(name), name);
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) return {};
    // UTF-8 bytes sort as the code points they encode.
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> paths;
    for (const auto& [composed, name] : kept) paths.push_back(folder + "/" + name);
    return paths;
}

SourceOutput WhatsAppExportSource::collect() const {
    SourceOutput output;
    const WhatsAppExportSplitter splitter{context.stagingDirectory, context.limits, context.mintID};
    const ExclusionMatcher matcher(context.home, context.accountID, HardExclusions::rules());
    const ExclusionMatcher dropMatcher(context.home, context.accountID, rulesBesideSelf());
    for (const std::string& path : exports) {
        auto rule = matcher.match(path);
        if (rule == HardExclusions::selfRule && dropFolder && directlyIn(path, *dropFolder)) rule = dropMatcher.match(path);
        if (rule) continue;

        std::optional<EntryTimes> times;
        try {
            const FileInfo info = context.fs->stat(path);
            times = EntryTimes{info.fsType, timestampAttributes(info)};
        } catch (const FileSystemError&) {
            // Unreadable times leave the export's own dates to the messages.
        }
        WhatsAppExportSplitter::Output split = splitter.split(path, times);
        for (auto& [id, ref] : split.contentRefs) output.contentRefs.emplace(id, ref);
        for (ManifestEntry& entry : split.entries) output.entries.push_back(std::move(entry));
    }
    return output;
}

}  // namespace orvo
