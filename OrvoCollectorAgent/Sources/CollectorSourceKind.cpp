#include "OrvoCollectorAgent/Sources/CollectorSourceKind.h"

#include <algorithm>

namespace orvo {

namespace {

struct KindInfo {
    std::string_view raw;
    std::string_view provider;
    std::string_view permission;  // empty: none
};

constexpr std::array<KindInfo, 8> infos{{
    {"files", "fs", ""},
    {"messages", "imessage", "full_disk"},
    {"mail", "apple_mail", "full_disk"},
    {"photos", "photokit", "photos"},
    {"contacts", "contacts", "contacts"},
    {"calendar", "eventkit", "calendar"},
    {"notes", "notes", "automation"},
    {"whatsapp", "whatsapp_export", ""},
}};

const KindInfo& info(CollectorSourceKind kind) noexcept { return infos[static_cast<std::size_t>(kind)]; }

std::string_view trimBlanks(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string_view rawValue(CollectorSourceKind kind) noexcept { return info(kind).raw; }
std::string_view provider(CollectorSourceKind kind) noexcept { return info(kind).provider; }

std::optional<std::string_view> permission(CollectorSourceKind kind) noexcept {
    const std::string_view p = info(kind).permission;
    if (p.empty()) return std::nullopt;
    return p;
}

namespace CollectorSourceKinds {

const std::string& names() {
    static const std::string joined = [] {
        std::string s;
        for (CollectorSourceKind kind : allCases) {
            if (!s.empty()) s += ',';
            s += rawValue(kind);
        }
        return s;
    }();
    return joined;
}

std::optional<CollectorSourceKind> fromRawValue(std::string_view raw) noexcept {
    for (CollectorSourceKind kind : allCases) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

std::optional<std::vector<CollectorSourceKind>> parse(std::string_view text) {
    std::array<bool, allCases.size()> seen{};
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view part = text.substr(start, comma - start);
        start = comma + 1;
        if (part.empty()) continue;
        const auto kind = fromRawValue(trimBlanks(part));
        if (!kind) return std::nullopt;
        seen[static_cast<std::size_t>(*kind)] = true;
    }
    std::vector<CollectorSourceKind> kinds;
    for (CollectorSourceKind kind : allCases) {
        if (seen[static_cast<std::size_t>(kind)]) kinds.push_back(kind);
    }
    if (kinds.empty()) return std::nullopt;
    return kinds;
}

}  // namespace CollectorSourceKinds

}  // namespace orvo
