#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo {

// The golden fixture document: a stable, indented JSON text of what a walk of
// a synthetic fixture home produced, for byte-exact comparison. Leaves out
// everything that changes from run to run (ordinals, entry ids, file ids,
// change times).
namespace FixtureGolden {

inline constexpr std::string_view spec = "quintar-collector-fixture-golden/1";

// {"entries": [...], "spec": ...}: one object per entry, sorted by the bytes
// of the locator (stable), with the home folder shown as "~".
JSONValue document(const std::vector<ManifestEntry>& entries, const std::string& home);

// Two-space indented text, members in UTF-16 code-unit order, scalars and
// empty containers in canonical form, ending with one line feed.
std::string render(const JSONValue& document);

}  // namespace FixtureGolden

}  // namespace orvo
