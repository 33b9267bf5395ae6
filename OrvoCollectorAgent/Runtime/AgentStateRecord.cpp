/*
 * Writes and reads the three-line agent-state record. encoded replaces control characters in the
 * words with spaces, so the text always has exactly three lines, and parse refuses any text that
 * is not that shape. load reads at most maxBytes + 1 bytes, and only from this user's private file
 * or a missing one. note combines a loaded record with whether an agent runs and which process
 * holds the lock, to give status its sentence.
 */
#include "OrvoCollectorAgent/Runtime/AgentStateRecord.h"

#include <charconv>
#include <fstream>
#include <iterator>

#include "OrvoCollectorAgent/Runtime/PrivateFile.h"
#include "OrvoCollectorKit/Walk/FileDescriptor.h"

namespace orvo {

namespace {

constexpr std::string_view stateWord(AgentStateRecord::State state) noexcept {
    switch (state) {
        case AgentStateRecord::State::running: return "running";
        case AgentStateRecord::State::waiting: return "waiting";
        case AgentStateRecord::State::ended: return "ended";
    }
    // Reached only for a value outside the enumeration, which is written as ended.
    return "ended";
}

std::optional<AgentStateRecord::State> stateOf(std::string_view word) noexcept {
    for (const auto state :
         {AgentStateRecord::State::running, AgentStateRecord::State::waiting, AgentStateRecord::State::ended})
        if (word == stateWord(state)) return state;
    return std::nullopt;
}

// One line of the text, without its line feed; none when there is no line feed.
std::optional<std::string_view> line(std::string_view& text) noexcept {
    // A last line without its line feed gives none, so a record cut short is refused.
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view taken = text.substr(0, end);
    text.remove_prefix(end + 1);
    return taken;
}

}  // namespace

std::string AgentStateRecord::encoded() const {
    std::string clean;
    // A line feed in the words would end the record early.
    for (const char c : words) clean += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    return std::string(stateWord(state)) + "\n" + std::to_string(pid) + "\n" + clean + "\n";
}

std::optional<AgentStateRecord> AgentStateRecord::parse(std::string_view text) noexcept {
    try {
        // The size is checked first, so an overlong text is refused before it is split.
        if (text.size() > maxBytes) return std::nullopt;
        const auto word = line(text);
        const auto pidText = line(text);
        const auto words = line(text);
        // Text left after the third line feed makes the record invalid.
        if (!word || !pidText || !words || !text.empty()) return std::nullopt;
        const auto state = stateOf(*word);
        if (!state) return std::nullopt;
        long value = 0;
        const auto [at, error] = std::from_chars(pidText->data(), pidText->data() + pidText->size(), value);
        // from_chars must use the whole line, so "12x" and an empty line are refused; the range
        // 1..0x7fffffff keeps the value within a 32-bit pid_t.
        if (error != std::errc() || at != pidText->data() + pidText->size() || value <= 0 || value > 0x7fffffff)
            return std::nullopt;
        // These are the same characters encoded replaces, so every encoded record parses back.
        for (const char c : *words)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        AgentStateRecord record;
        record.state = *state;
        record.pid = static_cast<pid_t>(value);
        record.words = std::string(*words);
        return record;
    } catch (...) {
        // Only an allocation can fail here: no record is told then.
        return std::nullopt;
    }
}

std::optional<AgentStateRecord> AgentStateRecord::load(const std::string& stateFolder) noexcept {
    try {
        const std::string path = stateFolder + "/" + fileName;
        // Ownership and mode are checked before opening; a missing file passes here and then fails
        // to open below.
        if (!PrivateFile::isPrivateFileOrMissing(path)) return std::nullopt;
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        // One byte more than maxBytes is read, so an overlong file yields a text that parse
        // refuses for its size.
        std::string text(maxBytes + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        return parse(text);
    } catch (...) {
        // A record that cannot be read tells nothing; status then says only whether an agent runs.
        return std::nullopt;
    }
}

std::optional<std::string> AgentStateRecord::note(const std::optional<AgentStateRecord>& record, bool running,
                                                  std::optional<pid_t> holder) {
    if (!record) return std::nullopt;
    if (running) {
        // Words are shown only for a waiting record written by the process that holds the lock; a
        // record from another process, or one still saying running, adds nothing.
        if (record->state != State::waiting || holder != record->pid) return std::nullopt;
        return record->words;
    }
    // With no agent running, only an ended record with words gives its reason; a running or
    // waiting record left behind, or an ended one without words, points to the journal.
    if (record->state == State::ended && !record->words.empty()) return "it ended: " + record->words;
    return "it ended without a word; see the system journal";
}

void AgentStateRecord::save(const std::string& stateFolder) const {
    const std::string text = encoded();
    const FileDescriptor folder(PrivateFile::openFolder(stateFolder));
    // The record's bytes are handed to the atomic replace as a byte span over the encoded text.
    PrivateFile::replaceAtomically(
        folder.get(), fileName,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace orvo
