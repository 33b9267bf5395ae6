/*
 * Builds a test home by running make_sources_home.py under python3. Each option becomes a
 * command-line flag. The script's standard output is parsed as one JSON object whose members map
 * message row ids to document text. A non-zero exit throws std::runtime_error carrying the
 * script's standard error.
 */
#include "tests/support/SourcesFixture.h"

#include <stdexcept>

#include "OrvoCollectorKit/Wire/JCS.h"
#include "tests/support/TestSupport.h"

namespace orvo::test {

// Uses the absolute path when /usr/bin/python3 exists; otherwise it leaves the lookup to PATH.
std::string python3() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

std::map<std::string, std::string> makeSourcesHome(const std::filesystem::path& home,
                                                   const SourcesHomeOptions& options) {
    std::vector<std::string> argv{python3(), (sourceDir() / "tests/support/make_sources_home.py").string(), "--home",
                                  home.string(), "--variant", options.variant};
    if (options.wal) argv.push_back("--wal");
    if (options.exportPath) {
        argv.push_back("--export");
        argv.push_back(options.exportPath->string());
    }
    if (options.mail) argv.push_back("--mail");
    if (options.notes) argv.push_back("--notes");
    const ProcessResult result = runProcess(argv);
    // Output is parsed only after a zero exit, so a failed run never reaches the JSON parser.
    if (result.exitCode != 0) throw std::runtime_error("make_sources_home.py failed: " + result.err);
    std::map<std::string, std::string> documents;
    const JSONValue parsed = JCS::parse(std::string_view(result.out));
    for (const auto& [rowid, document] : parsed.asObject()) documents[rowid] = document.asString();
    return documents;
}

}  // namespace orvo::test
