#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvoCollectorKit/Formats/ZipArchive.h"
#include "OrvoCollectorKit/Walk/ExclusionMatcher.h"
#include "OrvoCollectorKit/Wire/CollectorLimits.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo {

// Turns one WhatsApp chat export (a ZIP file) into manifest entries: the export
// itself, each chat text with its summary, and every other member with its
// content staged as a file of its own, named by its entry id. Members that the
// hard exclusions forbid, or whose content is a private key, are only counted.
// Never fails: each failure becomes an "error" code in the entry concerned.
struct WhatsAppExportSplitter {
    static constexpr std::string_view sourceKind = "whatsapp_export";

    struct Output {
        std::vector<ManifestEntry> entries;
        std::map<std::string, std::string> contentRefs;  // entry id -> path of its content
    };

    struct Member {
        ManifestEntry entry;
        ZipArchive::Member member;
        std::optional<std::string> staged;
    };

    using MemberRule = std::pair<std::string, std::vector<ExclusionMatcher::Segments>>;

    std::string stagingDirectory;
    CollectorLimits limits;
    std::function<std::string()> mintID;

    // Staged copies go to stagingDirectory/whatsapp/<export id>/<member entry id>.
    Output split(const std::string& exportAt, const std::optional<EntryTimes>& times = std::nullopt) const;

    // None when the member's content turns out to be a private key (its staged
    // copy is then removed).
    std::optional<Member> memberEntry(const ZipArchive::Member& member, const ZipArchive& archive,
                                      const std::string& exportID, const std::string& exportStaging) const;
    // The same, extracting through a reader that the split keeps for all its members.
    std::optional<Member> memberEntry(const ZipArchive::Member& member, ZipArchive::Reader& reader,
                                      const std::string& exportID, const std::string& exportStaging) const;

    // The first hard-exclusion rule that forbids the member path anywhere in the
    // archive, "X-NORMALIZE" for a path that cannot be normalised, else none.
    static std::optional<std::string> memberExclusion(std::string_view memberPath);

    // The hard rules (except X-OTHERUSER) in the anywhere form, built once.
    static const std::vector<MemberRule>& memberRules();
};

}  // namespace orvo
