/*
 * Checks the five permission status words, their order in allPermissionStatuses() and the exact
 * round trip between text and value, plus a fixed probe that returns its stored map unchanged.
 */
#include "OrvoCollectorAgent/Runtime/PermissionProbe.h"

#include <gtest/gtest.h>

#include <set>

namespace orvo {
namespace {

TEST(PermissionProbeTests, StatusTextsAreExactAndOnlyThese) {
    const std::pair<PermissionStatus, const char*> texts[] = {
        {PermissionStatus::granted, "granted"},
        {PermissionStatus::limited, "limited"},
        {PermissionStatus::denied, "denied"},
        {PermissionStatus::notDetermined, "not_determined"},
        {PermissionStatus::notApplicable, "not_applicable"},
    };
    // Same count and same order, so the list holds exactly these five.
    ASSERT_EQ(allPermissionStatuses().size(), std::size(texts));
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        EXPECT_EQ(allPermissionStatuses()[i], texts[i].first);
        EXPECT_EQ(text(texts[i].first), texts[i].second);
        EXPECT_EQ(permissionStatusFromText(texts[i].second), texts[i].first);
    }
    // Parsing is exact: case, separators, spacing and unknown words all yield no value.
    for (const char* other : {"Granted", "", "GRANTED", "not-determined", "notDetermined", "granted ", "unknown"}) {
        EXPECT_EQ(permissionStatusFromText(other), std::nullopt) << other;
    }
}

TEST(PermissionProbeTests, FixedProbeAnswersItsValuesAsTheyAre) {
    // Binding the temporary to a const reference keeps it alive as long as the reference.
    const PermissionProbe& empty = FixedPermissionProbe({});
    EXPECT_TRUE(empty.current({}).empty());
    const PermissionMap values{{"full_disk", PermissionStatus::denied},
                               {"photos", PermissionStatus::limited},
                               {"something_else", PermissionStatus::notApplicable}};
    const FixedPermissionProbe fixed(values);
    // The query's sources and roots do not change the answer.
    EXPECT_EQ(fixed.current({.sources = {"files"}, .roots = {"/home"}}), values);
    EXPECT_EQ(std::set<std::string_view>(permissionIdentifiers.begin(), permissionIdentifiers.end()),
              (std::set<std::string_view>{"full_disk", "photos", "contacts", "calendar", "automation"}));
}

}  // namespace
}  // namespace orvo
