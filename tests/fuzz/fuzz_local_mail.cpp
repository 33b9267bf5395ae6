// A Linux mail store of hostile bytes: the first byte gives the length of a
// name, the next bytes that name (any bytes but "/" and NUL), the rest one
// message. The name is given to a Thunderbird folder holding the rest as its
// mbox and to a Maildir message file holding it, and the stores are read as
// the Mail source reads them (split by GMime, copied, unquoted, checked).
// Every locator must be text, name one item only, and decode to the names
// it was written from; an mbox message's key is its Message-ID (no "/") or
// a digest of its sender, date, subject and body, with a twin's place after
// it, and the same as the key of its staged bytes read whole.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "tests/support/PercentDecoded.h"
#include "OrvoCollectorAgent/Sources/LocalMailStores.h"
#include "OrvoCollectorAgent/Sources/MboxMessageKey.h"
#include "OrvoCollectorKit/Wire/UTF8.h"
#include "Platform/Linux/GMimeMboxReader.h"
#include "Platform/Linux/LinuxFileSystemSource.h"

namespace {

namespace fs = std::filesystem;

struct Home {
    fs::path root;
    fs::path home;
    fs::path folders;
    fs::path maildir;
    fs::path staging;

    Home() {
        std::string pattern = (fs::temp_directory_path() / "fuzz_local_mail-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        root = pattern;
        home = root / "home";
        folders = home / ".thunderbird/p.default/Mail/Local Folders";
        maildir = home / "Maildir";
        staging = root / "staging";
    }
    ~Home() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

void write(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using orvo::test::percentDecoded;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Home h;
    if (size == 0) return 0;
    const std::size_t length = std::min<std::size_t>(data[0] % 32, size - 1);
    std::string name(reinterpret_cast<const char*>(data) + 1, length);
    for (char& c : name)
        if (c == '/' || c == '\0') c = '_';
    if (name.empty() || name == "." || name == "..") name = "x" + name;
    const std::string_view message(reinterpret_cast<const char*>(data) + 1 + length, size - 1 - length);

    fs::remove_all(h.home);
    fs::remove_all(h.staging);
    fs::create_directories(h.folders);
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(h.maildir / sub);
    write(h.folders / name, message);
    write(h.maildir / "cur" / name, message);
    const std::string key = name.substr(0, name.find(':'));
    if (!key.empty() && key != "." && key != "..") write(h.maildir / "new" / key, message);

    orvo::LocalMailStores stores;
    orvo::SourceContext& context = stores.context;
    context.home = h.home.string();
    context.stagingDirectory = h.staging.string();
    context.limits.maxObjectBytes = 1 << 30;
    context.fs = std::make_shared<orvo::LinuxFileSystemSource>();
    context.mbox = std::make_shared<orvo::GMimeMboxReader>();
    static int counter = 0;
    context.mintID = [] { return "id-" + std::to_string(++counter); };
    if (!orvo::LocalMailStores::anyStore(context.home, context.fs.get())) __builtin_trap();
    orvo::SourceOutput output;
    stores.collect(output);

    const std::string maildirPrefix = "mail:maildir/";
    const std::string mboxPrefix = "mail:thunderbird/p.default/Mail/Local Folders/";
    std::set<std::string> locators;
    for (const orvo::ManifestEntry& e : output.entries) {
        if (!orvo::UTF8::isValid(e.locator)) __builtin_trap();
        if (!locators.insert(e.locator).second) __builtin_trap();
        if (e.source.kind != "mail") continue;
        if (e.locator.rfind(maildirPrefix, 0) == 0) {
            const std::string decoded = percentDecoded(e.locator.substr(maildirPrefix.size()));
            const std::size_t colon = decoded.find(':', key.size());
            if (decoded.substr(0, colon) != key) __builtin_trap();
            if (colon != std::string::npos &&
                (colon + 1 == decoded.size() ||
                 decoded.find_first_not_of("0123456789", colon + 1) != std::string::npos))
                __builtin_trap();
        } else if (e.locator.rfind(mboxPrefix, 0) == 0) {
            // The folder's name, then the message's key: a Message-ID with no
            // "/" or "no-message-id/" and a digest, then "/N" (N from 2) for a twin.
            const std::string rest = e.locator.substr(mboxPrefix.size());
            const std::size_t slash = rest.find('/');
            if (slash == std::string::npos || percentDecoded(rest.substr(0, slash)) != name) __builtin_trap();
            std::string key = rest.substr(slash + 1);
            if (const std::size_t twin = key.rfind('/'); twin != std::string::npos) {
                const std::string place = key.substr(twin + 1);
                const bool ordinal = !place.empty() && place.find_first_not_of("0123456789") == std::string::npos &&
                                     place.front() != '0' && place != "1";
                if (ordinal) key.resize(twin);
            }
            // The key is the staged message's, read whole in one piece.
            if (orvo::MboxMessageKey::of(readAll(output.contentRefs.at(e.entryId))) != key) __builtin_trap();
            const std::string noID = "no-message-id/";
            if (key.rfind(noID, 0) == 0) {
                const std::string digest = key.substr(noID.size());
                if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos)
                    __builtin_trap();
            } else if (key.empty() || key.find('/') != std::string::npos) {
                __builtin_trap();
            }
        } else {
            __builtin_trap();
        }
    }
    return 0;
}
