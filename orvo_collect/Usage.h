#pragma once
#include <string>

namespace orvo::collect {

// The collector's own version, as --version prints it and as its tool string
// names it on the wire.
inline constexpr const char* programVersion = "0.2.0";
// The version of the package it comes in (the application's too).
extern const char* const packageVersion;

// The four usage lines.
const std::string& usageText();
// What --help prints: the usage lines, then every option with its default,
// the commands, examples and the exit codes.
const std::string& helpText();
// What --version prints: "orvo-collect 0.2.0 (orvo-collector package 0.3.0)"
// and a line feed: the program's own version, then the package's, so that
// neither contradicts what the package manager and the application say.
const std::string& versionText();

}  // namespace orvo::collect
