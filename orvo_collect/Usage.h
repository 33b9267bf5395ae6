#pragma once
#include <string>

namespace orvo::collect {

// The collector's own version, as --version prints it.
inline constexpr const char* programVersion = "0.2.0";

// The four usage lines.
const std::string& usageText();
// What --help prints: the usage lines, then every option with its default,
// the commands, examples and the exit codes.
const std::string& helpText();
// What --version prints: "orvo-collect 0.2.0" and a line feed.
const std::string& versionText();

}  // namespace orvo::collect
