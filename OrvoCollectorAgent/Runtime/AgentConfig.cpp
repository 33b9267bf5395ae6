/*
 * Reads, diagnoses and writes agent.json in a state folder. load accepts only a regular file of at
 * most 1 MiB that is owned by this user and not writable by group or others, opened without
 * following a link. It blanks out numbers and then takes server, sources and an optional
 * deviceLabel. problem repeats the checks one by one with lstat so it can name the first that
 * fails, and problemWords turns that into advice for a person. save writes the canonical encoding
 * through an atomic replace; saveOver first removes an empty folder that stands in the file's
 * place.
 */
#include "OrvoCollectorAgent/Runtime/AgentConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <exception>
#include <string_view>

#include "OrvoCollectorKit/Walk/PrivateFolders.h"
#include "OrvoCollectorAgent/Runtime/PrivateFile.h"
#include "OrvoCollectorKit/Client/ServerURL.h"
#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "OrvoCollectorKit/Wire/Bytes.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

namespace {

constexpr const char* fileName = "agent.json";
// Far above any real configuration; a larger file is not one of ours.
constexpr off_t maxFileBytes = 1 << 20;

std::optional<std::string> readWhole(const std::string& path) {
    // O_NOFOLLOW makes a symbolic link at the path fail to open, and O_NONBLOCK keeps a FIFO from
    // blocking the open before fstat rejects it as not regular.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd.isOpen()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxFileBytes) return std::nullopt;
    // A configuration someone else could have written names their server: never read.
    if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return std::nullopt;
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried rather than taken as failure.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // The size is checked again while reading, since the file can grow after fstat.
        if (text.size() > static_cast<std::size_t>(maxFileBytes)) return std::nullopt;
    }
    return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the text is one JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJSONNumber(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && t[i] == '-') ++i;
    if (i == t.size()) return false;
    // A leading zero stands alone: "01" stops after the "0", finds neither fraction nor exponent,
    // and fails the final check because "1" is left over.
    if (t[i] == '0') {
        ++i;
    } else if (isDigit(t[i])) {
        while (i < t.size() && isDigit(t[i])) ++i;
    } else {
        return false;
    }
    if (i < t.size() && t[i] == '.') {
        const std::size_t start = ++i;
        while (i < t.size() && isDigit(t[i])) ++i;
        // A point needs at least one digit after it, so "1." is refused, as "1e" is at the
        // exponent's check.
        if (i == start) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        const std::size_t start = i;
        while (i < t.size() && isDigit(t[i])) ++i;
        if (i == start) return false;
    }
    return i == t.size();
}

// The text with every well-formed number outside strings written as 0. No
// member this file knows holds a number, so a known member keeps its type
// (a number in "server" is still refused), while a member of a later version
// holding a fraction or a large number no longer makes the whole file
// unreadable to a reader that takes integers only. Malformed numbers are left
// for the reader to refuse.
std::string numbersNeutralised(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    // Copies the text while tracking whether it is inside a string, so digits within string values
    // are never touched.
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (inString) {
            out += c;
            // An escaped character is copied with its backslash, so an escaped quote does not end
            // the string.
            if (c == '\\' && i + 1 < text.size()) {
                out += text[i + 1];
                i += 2;
                continue;
            }
            if (c == '"') inString = false;
            ++i;
            continue;
        }
        if (c == '"') {
            inString = true;
            out += c;
            ++i;
            continue;
        }
        if (c == '-' || isDigit(c)) {
            std::size_t end = i;
            // Takes the longest run of characters a number can hold: "12.5e3" becomes "0", while
            // "1-2" is no number and is left for the reader to refuse.
            while (end < text.size() && (isDigit(text[end]) || text[end] == '-' || text[end] == '+' ||
                                         text[end] == '.' || text[end] == 'e' || text[end] == 'E'))
                ++end;
            const std::string_view token(text.data() + i, end - i);
            out += isJSONNumber(token) ? std::string_view("0") : token;
            i = end;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

}  // namespace

std::optional<AgentConfig> AgentConfig::load(const std::string& folder) noexcept {
    try {
        const auto text = readWhole(folder + "/" + fileName);
        if (!text) return std::nullopt;
        // readResponseJSON throws on text that is not JSON, and the catch below turns that into
        // none.
        const JSONValue json = readResponseJSON(numbersNeutralised(*text));
        const JSONValue* server = json.member("server");
        const JSONValue* sources = json.member("sources");
        if (server == nullptr || !server->isString() || sources == nullptr || !sources->isArray()) return std::nullopt;
        AgentConfig config;
        config.server = server->asString();
        for (const JSONValue& source : sources->asArray()) {
            // A single source that is not a string refuses the whole file.
            if (!source.isString()) return std::nullopt;
            config.sources.push_back(source.asString());
        }
        // An explicit null reads as an absent label, as an optional member does.
        if (const JSONValue* label = json.member("deviceLabel"); label != nullptr && !label->isNull()) {
            if (!label->isString()) return std::nullopt;
            config.deviceLabel = label->asString();
        }
        return config;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string AgentConfig::path(const std::string& folder) { return folder + "/" + fileName; }

std::optional<std::string> AgentConfig::problem(const std::string& folder) noexcept {
    try {
        const std::string at = path(folder);
        struct stat st {};
        // lstat rather than stat, so a symbolic link is reported as a link and not as whatever it
        // points to; a missing file is no problem.
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno == ENOENT) return std::nullopt;
            return std::string("cannot be looked at (") + std::strerror(errno) + ")";
        }
        if (S_ISDIR(st.st_mode)) return std::string("is a folder, not a file");
        if (S_ISLNK(st.st_mode)) return std::string("is a symbolic link, which the collector never follows");
        if (!S_ISREG(st.st_mode)) return std::string("is not a file");
        if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
            return std::string("is not private (another account owns it, or others may write it)");
        if (st.st_size == 0) return std::string("is empty");
        if (st.st_size > maxFileBytes) return std::string("is too large to be the collector's settings");
        // Once the file's kind, owner, mode and size pass, a successful load means there is
        // nothing to report.
        if (load(folder)) return std::nullopt;
        // The file is read again to tell text that is not JSON apart from JSON without the
        // expected members.
        const auto text = readWhole(at);
        if (!text) return std::string("cannot be read");
        try {
            (void)readResponseJSON(numbersNeutralised(*text));
        } catch (const std::exception&) {
            return std::string("is not JSON");
        }
        // Reached when the text parses but server, sources or deviceLabel is missing or of the
        // wrong type.
        return std::string("does not name the firm's server and the sources to collect as the collector writes them");
    } catch (...) {
        return std::string("cannot be read");
    }
}

std::string AgentConfig::problemWords(const std::string& folder, const std::string& problem, bool serverRecorded) {
    // For folder "/h/s", problem "is empty" and no recorded server this reads "its settings file
    // /h/s/agent.json is empty; accept the firm's scope ...".
    std::string words = "its settings file " + path(folder) + " " + problem + "; ";
    // Removing the folder is advised only when a folder that holds something stands at the file's
    // path.
    if (isFolderWithContent(folder)) words += "remove that folder, then ";
    if (serverRecorded)
        return words + "start it again (Start in ORVO Collector, or orvo-collect --agent) and it writes the file anew "
                       "from this computer's enrollment";
    return words + "accept the firm's scope in ORVO Collector, or run orvo-collect once at the terminal with --root ~ "
                   "--server <the firm's address>, which writes the file anew";
}

bool AgentConfig::isFolderWithContent(const std::string& folder) noexcept {
    std::error_code ec;
    const std::filesystem::path at(path(folder));
    // symlink_status, so a link to a folder does not count as a folder.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(at, ec))) return false;
    // When listing fails the folder counts as holding something, so the advice leaves its removal
    // to a person.
    return !std::filesystem::is_empty(at, ec) || ec;
}

void AgentConfig::saveOver(const std::string& folder) const {
    struct stat st {};
    const std::string at = path(folder);
    // An empty folder in the file's place holds nothing of anyone's.
    if (::lstat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::rmdir(at.c_str());
    save(folder);
}

std::string AgentConfig::encoded() const {
    JSONObject object;
    // An absent label is left out rather than written as null; load reads both as absent.
    if (deviceLabel) object.set("deviceLabel", *deviceLabel);
    object.set("server", server);
    JSONValue::Array list;
    list.reserve(sources.size());
    for (const auto& source : sources) list.emplace_back(source);
    object.set("sources", JSONValue(std::move(list)));
    // Canonical text: sorted keys, no whitespace.
    return JCS::canonicalString(JSONValue(std::move(object)));
}

void AgentConfig::save(const std::string& folder) const {
    // The folder is made before it is opened, and the text is encoded before any write begins.
    PrivateFolders::make(folder);
    const std::string text = encoded();
    FileDescriptor dir(PrivateFile::openFolder(folder));
    PrivateFile::replaceAtomically(dir.get(), fileName, toBytes(text));
}

std::optional<URL> AgentConfig::serverURL() const {
    auto url = URL::parse(server);
    // A server that does not parse and one that parses but fails the address rule both give none.
    if (!url || !isAllowedServerURL(*url)) return std::nullopt;
    return url;
}

}  // namespace orvo
