#pragma once
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "OrvoCollectorAgent/Sources/CollectorSourceKind.h"
#include "OrvoCollectorKit/Client/CollectorClientError.h"

namespace orvo::collect {

// The path equals the home, or lies below it ("/" holds every absolute
// path). Text only; the file system is not consulted.
bool isInsideHome(const std::string& path, const std::string& home);

// The running program's own path (the secret store's bundle rule uses it);
// empty when it cannot be learned.
std::string bundlePath();

// "major.minor.patch", or "major.minor" when the patch number is 0.
std::string osVersion(int major, int minor, int patch);

std::vector<std::string> kindNames(std::span<const CollectorSourceKind> kinds);
std::vector<std::string> providerNames(std::span<const CollectorSourceKind> kinds);

// "files 12" for each pair.
std::vector<std::string> countPhrases(const std::vector<std::pair<std::string, std::int64_t>>& counts);
// The map's pairs, by name ascending (plain byte comparison).
std::vector<std::pair<std::string, std::int64_t>> sortedByName(const std::map<std::string, std::int64_t>& counts);


}  // namespace orvo::collect
