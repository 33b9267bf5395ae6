#include "OrvoCollectorAgent/Sources/WhatsAppExportSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

#include "OrvoCollectorAgent/Sources/SourceStaging.h"
#include "OrvoCollectorAgent/Store/ConfinedFolder.h"
#include "OrvoCollectorAgent/Store/StateFolderEntries.h"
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

// The name of `path` when it lies directly in `folder`.
std::optional<std::string> nameDirectlyIn(const std::string& path, const std::string& folder) {
    std::string prefix = folder;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    prefix += '/';
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    if (path.find('/', prefix.size()) != std::string::npos) return std::nullopt;
    return path.substr(prefix.size());
}

// "Drop" and "WhatsApp" below the state folder.
constexpr std::size_t dropDepth = 2;

// Why an export in the drop folder is not taken, or none when it may be: a
// regular file of this user, looked at through the drop folder's descriptor
// without following a link. The file's write bits for others are taken away
// through the opened file, so what was checked is what is changed.
std::optional<LogText> dropRefusal(int folder, const std::string& name) {
    struct stat seen {};
    if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return LogText("unreadable");
    if (S_ISLNK(seen.st_mode)) return LogText("link");
    // Only a regular file is opened: a named pipe or a device never is.
    if (!S_ISREG(seen.st_mode)) return LogText("not_a_file");
    if (seen.st_uid != ::geteuid()) return LogText("other_owner");
    const FileDescriptor fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0) return LogText("unreadable");
    if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino || !S_ISREG(st.st_mode)) return LogText("not_a_file");
    if (st.st_uid != ::geteuid()) return LogText("other_owner");
    if ((st.st_mode & 022) != 0 && ::fchmod(fd.get(), st.st_mode & 07755) != 0) return LogText("not_private");
    return std::nullopt;
}

}  // namespace

const std::string& WhatsAppExportSource::provider() {
    static const std::string text(WhatsAppExportSplitter::sourceKind);
    return text;
}

std::vector<std::string> WhatsAppExportSource::dropped(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> kept;  // (composed name, name)
    const FileDescriptor opened = StateFolderEntries::openCheckedFolders(folder, dropDepth);
    if (!opened.isOpen()) return {};
    const auto names = ConfinedFolder::names(opened.get());
    if (!names) return {};
    for (const std::string& name : *names)
        if (endsWithZip(name)) kept.emplace_back(nfc(name), name);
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
    // Opened once, when the first export from it is met, and checked then.
    std::optional<FileDescriptor> drop;
    for (const std::string& path : exports) {
        auto rule = matcher.match(path);
        const auto dropped = dropFolder ? nameDirectlyIn(path, *dropFolder) : std::nullopt;
        if (dropped) {
            if (!drop) drop = StateFolderEntries::openCheckedFolders(*dropFolder, dropDepth);
            const auto refusal =
                drop->isOpen() ? dropRefusal(drop->get(), *dropped) : std::optional<LogText>(LogText("folder_not_private"));
            if (refusal) {
                context.log.emit("whatsapp.export_skipped", {{"reason", CollectorLogValue::code(*refusal)}});
                continue;
            }
            if (rule == HardExclusions::selfRule) rule = dropMatcher.match(path);
        }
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
        // Its members were all listed only from an export read whole: held
        // still while hashed and opened as an archive. The export and its
        // members are gone with its file.
        const std::string place = "whatsapp-export:" + path;
        output.placePaths[place] = path;
        const bool whole = !split.entries.empty() && split.entries.front().sha256 &&
                           !split.entries.front().hasFlag(EntryFlag::unstable) &&
                           !(split.entries.front().record && split.entries.front().record->member("error"));
        for (ManifestEntry& entry : split.entries) {
            output.places[entry.entryId] = place;
            output.entries.push_back(std::move(entry));
        }
        if (whole) output.readWhole.push_back(place);
    }
    return output;
}

}  // namespace orvo
