/*
 * Turns the command-line arguments into an Options value, and ends the program through the
 * terminal on a usage error, on --help or --version, or when no arguments are given. parseOptions
 * walks the arguments once. Options that take a value get it through optionValue, numbers go
 * through parseDecimalInteger, and --sources goes through parseSources against the names the
 * caller knows. A status, pause or resume word counts as the command only in first place. A
 * repeated value option keeps its last value, except --whatsapp, which collects every value.
 */
#include "orvo_collect/Options.h"

#include <unistd.h>

#include <array>
#include <limits>

#include "OrvoCollectorAgent/Sources/CollectorSourceKind.h"
#include "orvo_collect/CollectorExit.h"
#include "orvo_collect/Terminal.h"

namespace orvo::collect {

namespace {

// Only spaces and tabs are trimmed, from both ends.
std::string_view trimBlanks(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// The set of names in a --sources value, or nothing when it is empty or
// names something unknown (a part of blanks only is the empty name).
std::optional<std::set<std::string>> parseSources(const std::string& value, const std::set<std::string>& known) {
    std::set<std::string> names;
    std::size_t start = 0;
    // The `<=` lets the text after the last comma be read: "files, mail" gives "files" and "mail",
    // and start moves past the end once the final part is taken.
    while (start <= value.size()) {
        // find gives npos when there is no further comma; min clamps that to the end of the value.
        const std::size_t comma = std::min(value.find(',', start), value.size());
        const std::string_view part = std::string_view(value).substr(start, comma - start);
        start = comma + 1;
        // Empty parts are skipped, so "files,,mail" is accepted; repeated names merge in the set.
        if (part.empty()) continue;
        std::string name(trimBlanks(part));
        if (!known.contains(name)) return std::nullopt;
        names.insert(std::move(name));
    }
    // A value such as "," names nothing and is refused.
    if (names.empty()) return std::nullopt;
    return names;
}

}  // namespace

std::string defaultDeviceLabel() {
    std::array<char, 256> name{};
    // Passing one byte less than the buffer leaves the zero-filled last byte in place, so the name
    // stays terminated even if it was cut short; an empty host name falls back to the fixed label.
    if (::gethostname(name.data(), name.size() - 1) == 0 && name[0] != '\0') return name.data();
    return "Custodian computer";
}

// A lone sign or empty text gives nothing.
std::optional<std::int64_t> parseDecimalInteger(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    // Accumulate towards the sign so that the most negative value fits.
    std::int64_t value = 0;
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (negative) {
            // C++ division truncates toward zero. For "-9223372036854775808" the last step
            // compares -922337203685477580 with (min + 8) / 10, which is the same value, so it
            // passes and the result is exactly min.
            if (value < (min + digit) / 10) return std::nullopt;
            value = value * 10 - digit;
        } else {
            // "9223372036854775808" fails at its last digit: 922337203685477580 > (max - 8) / 10 =
            // 922337203685477579.
            if (value > (max - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
        }
    }
    return value;
}

const std::string& optionValue(std::size_t& index, const std::vector<std::string>& args, const Terminal& terminal) {
    // The caller's loop index is moved onto the value, so the value is not read again as an
    // option.
    ++index;
    if (index >= args.size()) terminal.fail("missing value for an option", 2);
    return args[index];
}

Options parseOptions(const std::vector<std::string>& args, const std::set<std::string>& knownSourceNames,
                     const Terminal& terminal) {
    Options options;
    if (args.size() <= 1) {
        // Nothing asked for: say how to ask, and nothing else.
        const std::string& usage = usageText();
        terminal.err().write(usage.data(), static_cast<std::streamsize>(usage.size()));
        terminal.err().flush();
        throw CollectorExit(2);
    }
    // The first of --version and --help asked for, when one is.
    const std::string* answer = nullptr;
    std::size_t i = 1;
    // The command word counts only as the first argument; "status" anywhere else is an unknown
    // option.
    if (args.size() >= 2 && (args[1] == "status" || args[1] == "pause" || args[1] == "resume")) {
        options.command = args[1];
        i = 2;
    }
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--root") {
            options.root = optionValue(i, args, terminal);
        } else if (arg == "--server") {
            options.server = optionValue(i, args, terminal);
        } else if (arg == "--enroll") {
            const std::string& link = optionValue(i, args, terminal);
            options.enroll = SecretText(link.data(), link.size());
        } else if (arg == "--fixture") {
            options.fixture = true;
        } else if (arg == "--golden") {
            options.golden = true;
        } else if (arg == "--dry-run") {
            options.dryRun = true;
        } else if (arg == "--daemon") {
            options.daemon = true;
        } else if (arg == "--agent") {
            options.daemon = true;
            options.agent = true;
        } else if (arg == "--interval") {
            const auto seconds = AgentInterval::seconds(optionValue(i, args, terminal));
            // The rule is AgentInterval::seconds'; the message states it as at least 60 seconds.
            if (!seconds) terminal.fail("--interval takes seconds, at least 60", 2);
            options.interval = *seconds;
        } else if (arg == "--wait") {
            const auto seconds = parseDecimalInteger(optionValue(i, args, terminal));
            if (!seconds || *seconds < 0) terminal.fail("--wait takes seconds, 0 or more", 2);
            options.wait = *seconds;
        } else if (arg == "--uploads") {
            const auto count = parseDecimalInteger(optionValue(i, args, terminal));
            // Values outside 1 to 16, as well as text that is not a number, end the program with
            // 2.
            if (!count || *count < 1 || *count > 16) terminal.fail("--uploads takes a number from 1 to 16", 2);
            options.uploads = *count;
        } else if (arg == "--sources") {
            auto names = parseSources(optionValue(i, args, terminal), knownSourceNames);
            if (!names) terminal.fail("--sources takes " + CollectorSourceKinds::defaultList(), 2);
            options.sources = std::move(*names);
        } else if (arg == "--whatsapp") {
            options.whatsappExports.push_back(optionValue(i, args, terminal));
        } else if (arg == "--device-label") {
            options.deviceLabel = optionValue(i, args, terminal);
            // An empty label counts as none, so the host-name default applies.
            if (options.deviceLabel->empty()) options.deviceLabel.reset();
        } else if (arg == "--ack-scope-digest") {
            options.ackScopeDigest = optionValue(i, args, terminal);
        } else if (arg == "--state-dir") {
            options.stateDir = optionValue(i, args, terminal);
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--version" || arg == "-h" || arg == "--help") {
            // Answered once the whole line was read: an unknown option after
            // it is named, as anywhere else.
            if (!answer) answer = arg == "--version" ? &versionText() : &helpText();
        } else {
            terminal.fail("unknown option " + arg + " (see --help)", 2);
        }
    }
    // Checked only after every argument has been read, so an unknown option after --help still
    // ends the program with 2.
    if (answer) {
        terminal.out().write(answer->data(), static_cast<std::streamsize>(answer->size()));
        terminal.out().flush();
        throw CollectorExit(0);
    }
    return options;
}

}  // namespace orvo::collect
