#pragma once
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Walk/FileSystemSource.h"
#include "OrvoCollectorKit/Wire/CollectorLimits.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo::collect {

class CollectorProgram;

// The limits of a fixture walk: 50000 entries and 32 MiB per manifest,
// 100 MiB per object, 25 MiB for T1, 500 MiB for T2.
CollectorLimits fixtureLimits();

// The golden fixture document of the home's Documents, Desktop and Downloads,
// walked with the fixed account id "501" so that it reads the same for every
// user on every machine. Reads the tree only.
std::string goldenDocument(const FileSystemSource& fs, const std::string& home);

// --golden: needs --fixture (else exit 2); prints the document with nothing
// added and ends the program with 0. Opens no store and no secret.
[[noreturn]] void runGolden(const CollectorProgram& program);

// The dry run's line: "Walked N items (nothing sent): " and the count per
// source kind in name order. An entry counts under the source kind whose
// provider it carries (the walker's under "files", a mailbox's cache and its
// messages under "mail"), or under its own kind when no source has that provider.
std::string dryRunLine(const std::vector<ManifestEntry>& entries);
// The same for a walk in the store, read back a batch at a time.
std::string dryRunLine(CollectorStore& store, const std::string& walkID);

// --dry-run: needs --fixture (else exit 2); walks the fixture home into its
// own queue database, prints the walked items per source kind and ends the
// program with 0 (1 when the walk fails). Never contacts a server.
[[noreturn]] void runDryRun(CollectorProgram& program);

}  // namespace orvo::collect
