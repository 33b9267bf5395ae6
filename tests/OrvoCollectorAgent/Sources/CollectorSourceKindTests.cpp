/*
 * Checks the source-kind registry row by row against expected raw names, providers and permissions
 * in declaration order, then checks list parsing. Raw names must match exactly, and provider
 * names, case changes and padding are rejected. parse trims blanks, skips empty parts, and fails
 * the whole list on any unknown or blank-only part.
 */
#include "OrvoCollectorAgent/Sources/CollectorSourceKind.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvo {
namespace {

using K = CollectorSourceKind;

TEST(CollectorSourceKind, RegistryInDeclarationOrder) {
    struct Row {
        K kind;
        const char* raw;
        const char* provider;
        std::optional<std::string_view> permission;
    };
    const std::vector<Row> rows{
        {K::files, "files", "fs", std::nullopt},
        {K::messages, "messages", "imessage", "full_disk"},
        {K::mail, "mail", "apple_mail", "full_disk"},
        {K::photos, "photos", "photokit", "photos"},
        {K::contacts, "contacts", "contacts", "contacts"},
        {K::calendar, "calendar", "eventkit", "calendar"},
        {K::notes, "notes", "notes", "automation"},
        {K::whatsapp, "whatsapp", "whatsapp_export", std::nullopt},
    };
    // ASSERT stops the test before indexing allCases if the counts differ, so the loop never reads
    // past its end.
    ASSERT_EQ(CollectorSourceKinds::allCases.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Each failure inside the loop is labelled with its row's raw name.
        SCOPED_TRACE(rows[i].raw);
        EXPECT_EQ(CollectorSourceKinds::allCases[i], rows[i].kind);
        EXPECT_EQ(rawValue(rows[i].kind), rows[i].raw);
        EXPECT_EQ(provider(rows[i].kind), rows[i].provider);
        EXPECT_EQ(permission(rows[i].kind), rows[i].permission);
        EXPECT_EQ(CollectorSourceKinds::fromRawValue(rows[i].raw), rows[i].kind);
    }
    EXPECT_EQ(CollectorSourceKinds::names(), "files,messages,mail,photos,contacts,calendar,notes,whatsapp");
    EXPECT_EQ(CollectorSourceKinds::defaultList(), CollectorSourceKinds::names());
    for (const char* unknown : {"Files", "file", "", " files", "fs", "imessage"})
        EXPECT_EQ(CollectorSourceKinds::fromRawValue(unknown), std::nullopt) << unknown;
}

TEST(CollectorSourceKind, ParseTable) {
    using List = std::optional<std::vector<K>>;
    // Results come in declaration order without repeats, not input order: "whatsapp,files" yields
    // files first, and "mail,files,mail" keeps one mail.
    const std::vector<std::pair<std::string, List>> cases{
        {"mail , photos", List{{K::mail, K::photos}}},
        {"whatsapp,files", List{{K::files, K::whatsapp}}},
        {"mail,files,mail", List{{K::files, K::mail}}},
        {"files,,mail", List{{K::files, K::mail}}},
        {"\tnotes\t", List{{K::notes}}},
        {"Mail", std::nullopt},
        {"", std::nullopt},
        {",", std::nullopt},
        {"files, ,mail", std::nullopt},  // a part of blanks only is the empty name
        {"files,nope", std::nullopt},    // never keeps the known part
    };
    // The text is printed in quotes so blank and tab cases stay visible in failure output.
    for (const auto& [text, expected] : cases) EXPECT_EQ(CollectorSourceKinds::parse(text), expected) << "'" << text << "'";
}

}  // namespace
}  // namespace orvo
