#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// A text fixed when the program is built. The constructors are consteval, so
// only string literals and other constant texts compile: no path, message or
// secret assembled at run time can become an event name, key or code.
class LogText {
public:
    template <std::size_t N>
    consteval LogText(const char (&text)[N]) : text_(text, N - 1) {
        check();
    }
    consteval LogText(std::string_view text) : text_(text) { check(); }

    constexpr std::string_view view() const noexcept { return text_; }
    friend constexpr bool operator==(LogText a, LogText b) noexcept { return a.text_ == b.text_; }

private:
    // Printable ASCII without spaces or "=", so a line always splits back into
    // its fields; reading every byte here also refuses texts that are not constant.
    consteval void check() const {
        if (text_.empty()) throw "log text must not be empty";
        for (char c : text_) {
            if (c <= ' ' || c > '~' || c == '=') throw "log text must be printable ASCII without spaces or '='";
        }
    }
    std::string_view text_;
};

// A field value of a log line: numbers, identifier-shaped texts and fixed codes.
class CollectorLogValue {
public:
    enum class Kind { count, bytes, status, id, code };

    static CollectorLogValue count(std::int64_t n) noexcept { return CollectorLogValue(Kind::count, n); }
    static CollectorLogValue bytes(std::int64_t n) noexcept { return CollectorLogValue(Kind::bytes, n); }
    static CollectorLogValue status(std::int64_t n) noexcept { return CollectorLogValue(Kind::status, n); }
    // Kept only when it is a lower-case UUID text; anything else prints "invalid-id".
    static CollectorLogValue id(std::string_view identifier);
    static CollectorLogValue code(LogText code) noexcept;

    Kind kind() const noexcept { return kind_; }
    // The value as written in a line.
    std::string text() const;
    friend bool operator==(const CollectorLogValue& a, const CollectorLogValue& b) { return a.text() == b.text(); }

    // The shape test of identifiers: 36 bytes, "-" at 8, 13, 18, 23, else 0-9 a-f.
    static bool isUUIDShaped(std::string_view identifier) noexcept;

private:
    CollectorLogValue(Kind k, std::int64_t n) noexcept : kind_(k), number_(n) {}
    Kind kind_;
    std::int64_t number_ = 0;
    char id_[36] = {};     // a UUID-shaped identifier
    bool validId_ = false;
    std::string_view code_;  // constant text
};

struct LogField {
    LogText key;
    CollectorLogValue value;
};

// The event log: "event key=value key=value", one sink call per event.
class CollectorLog {
public:
    using Sink = std::function<void(std::string_view line)>;

    CollectorLog();  // standard error
    explicit CollectorLog(Sink sink);

    void emit(LogText event, std::initializer_list<LogField> fields = {}) const noexcept;
    void emit(LogText event, const std::vector<LogField>& fields) const noexcept;

    // The line emit hands to the sink.
    static std::string line(LogText event, const LogField* fields, std::size_t count);
    // Writes the line and a line feed to standard error in one write.
    static void standardError(std::string_view line) noexcept;

    const Sink& sink() const noexcept { return *sink_; }

private:
    // Shared, so every copy of a log calls the one sink (and its state).
    std::shared_ptr<const Sink> sink_;
};

// A sink that keeps the lines in memory, for tests and fixtures; copies of
// its sink share the lines.
class CapturingLogSink {
public:
    CapturingLogSink();
    CollectorLog::Sink sink() const;
    std::vector<std::string> lines() const;
    void clear();

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_;
};

}  // namespace orvo
