#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Runtime/AgentInterval.h"
#include "OrvoCollectorKit/Wire/SecretText.h"
#include "orvo_collect/Usage.h"

namespace orvo::collect {

class Terminal;

// The parsed command line: filled once, then only read.
struct Options {
    std::optional<std::string> command;  // "status", "pause" or "resume"
    std::optional<std::string> root;
    std::optional<std::string> server;
    std::optional<SecretText> enroll;    // a link (it holds a one-time token), or "-" for standard input
    bool fixture = false;
    bool golden = false;
    bool dryRun = false;
    bool daemon = false;  // also set by --agent
    bool agent = false;
    std::int64_t interval = AgentInterval::defaultSeconds;
    // How long a one-shot run waits for an unreachable server before it gives
    // up (seconds); the agent waits without limit.
    std::int64_t wait = 600;
    // Items sent to the server at once (1 to 16).
    std::int64_t uploads = 4;
    std::set<std::string> sources{"files"};
    std::vector<std::string> whatsappExports;
    std::optional<std::string> deviceLabel;  // none: the host name (defaultDeviceLabel)
    std::optional<std::string> ackScopeDigest;
    std::optional<std::string> stateDir;
    bool verbose = false;  // every event record on standard error, also on a terminal
    bool json = false;     // status as one JSON object

    bool operator==(const Options&) const = default;
};

// How the firm sees this computer when --device-label does not say: the
// host name, else "Custodian computer".
std::string defaultDeviceLabel();

// `args` is the whole command line, the program name first (never looked
// at). No arguments at all print the usage lines on standard error and end
// the program with 2, as do usage errors (their line); --help and --version
// print their text and end it with 0 (all throw CollectorExit).
// Touches nothing but the terminal.
Options parseOptions(const std::vector<std::string>& args, const std::set<std::string>& knownSourceNames,
                     const Terminal& terminal);

// Advances `index` by one and returns the argument there; past the end,
// the missing-value failure (exit 2).
const std::string& optionValue(std::size_t& index, const std::vector<std::string>& args, const Terminal& terminal);

// An optional "+" or "-" then decimal digits, within 64 bits; nothing else.
std::optional<std::int64_t> parseDecimalInteger(const std::string& text);

}  // namespace orvo::collect
