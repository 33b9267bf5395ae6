#pragma once
// Synthetic custodian homes for walker and exclusion tests.
//
// The fixture is a list of items relative to a fixture root: a home at
// "Users/alice" (account "501") with Documents, Desktop and Downloads (nested
// folders, names in several scripts and in NFC and NFD, a name that is not
// UTF-8, links inside and out of the home, `user.` extended attributes, a
// FIFO, empty and large-ish files) and, when asked, an adversarial part: keys
// made by ssh-keygen and openssl, keychains, password-manager stores, wallets,
// other users' and trash folders, and the system's own state folder (the
// default place and a custom `--state-dir`), in their macOS and Linux places,
// and names that hold backslashes (ordinary characters on Linux). Each item says what a walk must
// do with it: list it, give it no entry (folders, FIFOs), keep it out under a
// hard-exclusion rule, or drop it for its private-key content.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "OrvoCollectorKit/Wire/Bytes.h"

namespace orvo::test {

class FakeFileSystemSource;

struct FixtureItem {
    enum class Kind { file, directory, symlink, fifo };
    enum class Expect {
        entry,     // the walk lists it exactly once
        noEntry,   // walked past without an entry (a folder, a FIFO)
        excluded,  // a hard exclusion covers it: `rule` names the rule
        sniffed,   // a file whose first bytes are a private key: never listed
    };

    std::string relPath;  // raw bytes, "/"-separated, relative to the fixture root
    Kind kind = Kind::file;
    Expect expect = Expect::entry;
    std::string rule;     // for Expect::excluded
    Bytes content;        // files
    std::string target;   // symlinks, raw bytes as stored
    std::vector<std::pair<std::string, Bytes>> xattrs;  // names without the "user." prefix
    std::int64_t mtime = 0;  // seconds since 1970, set on disk and in the fake
};

class FixtureHome {
public:
    struct Options {
        bool adversarial = true;
        // Items that only the root "/" makes meaningful (other users under
        // /Users and /home, /root, /System, /Library, /etc): add them only for
        // a root of "/" (a fake file system or the matcher alone), never under
        // a temporary folder.
        bool rootAnchored = false;
    };

    static constexpr const char* homeRel = "Users/alice";
    static constexpr const char* accountID = "501";
    // A `--state-dir` placed inside the scope, which only the X-SELF self folder covers.
    static constexpr const char* stateDirRel = "Users/alice/Documents/Collector State";

    // Builds the item list; the adversarial keys are made by ssh-keygen and
    // openssl in a scratch folder (throws when a tool is missing or fails).
    static FixtureHome make(const Options& options);

    const std::vector<FixtureItem>& items() const { return items_; }
    const Options& options() const { return options_; }

    // Writes every item under `root` (a real folder): folders, files with
    // their mtimes, symbolic links, FIFOs and `user.` attributes. Returns false
    // when the file system refused extended attributes (the files are there).
    bool materialize(const std::filesystem::path& root) const;
    // Puts every item into the fake under `root` (usually "/"); a FIFO becomes
    // an "other" entry.
    void populate(FakeFileSystemSource& fake, const std::string& root = "/") const;

    // Absolute paths (raw bytes) for a given root.
    static std::string absolute(const std::string& root, const std::string& relPath);
    static std::string home(const std::string& root) { return absolute(root, homeRel); }
    static std::string stateDir(const std::string& root) { return absolute(root, stateDirRel); }

    // What a walk of the folders `relRoots` (relative to the root, "" for the
    // root itself) must list: absolute paths of every `entry` item at or below
    // a walked folder, in ascending byte order.
    std::vector<std::string> expectedEntries(const std::string& root, const std::vector<std::string>& relRoots) const;
    // Every excluded item as (absolute path, rule id).
    std::vector<std::pair<std::string, std::string>> expectedExclusions(const std::string& root) const;
    // Every item a matcher must let through (entry, noEntry and sniffed).
    std::vector<std::string> expectedAllowed(const std::string& root) const;

private:
    Options options_;
    std::vector<FixtureItem> items_;
};

}  // namespace orvo::test
