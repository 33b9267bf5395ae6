/*
 * Builds "event key=value" lines from constant texts and checked values and hands each line to a
 * shared sink. A CollectorLogValue holds a number, a UUID-shaped identifier or a constant code,
 * which becomes text only in line. Both emit overloads swallow every exception. The default sink
 * writes to standard error, and CapturingLogSink keeps lines behind a mutex.
 */
#include "OrvoCollectorKit/Wire/CollectorLog.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>

namespace orvo {

// Accepts lower case only, so an upper-case UUID prints as "invalid-id".
bool CollectorLogValue::isUUIDShaped(std::string_view s) noexcept {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

CollectorLogValue CollectorLogValue::id(std::string_view identifier) {
    CollectorLogValue v(Kind::id, 0);
    // Only the shape-checked identifier is kept; anything else is never stored.
    if (isUUIDShaped(identifier)) {
        // Exactly 36 bytes are copied with no terminator, and text() rebuilds the string with an
        // explicit length.
        std::memcpy(v.id_, identifier.data(), 36);
        v.validId_ = true;
    }
    return v;
}

CollectorLogValue CollectorLogValue::code(LogText code) noexcept {
    CollectorLogValue v(Kind::code, 0);
    // Keeping only a view is enough because a LogText can only be made from a constant text.
    v.code_ = code.view();
    return v;
}

std::string CollectorLogValue::text() const {
    switch (kind_) {
        case Kind::count:
        case Kind::bytes:
        case Kind::status: {
            // 24 bytes fit any int64, which needs at most 20 characters including the sign.
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, number_);
            return std::string(buf, r.ptr);
        }
        case Kind::id:
            return validId_ ? std::string(id_, 36) : std::string("invalid-id");
        case Kind::code:
            return std::string(code_);
    }
    // Reached only for a Kind value outside the enumerators.
    return {};
}

CollectorLog::CollectorLog() : sink_(std::make_shared<const Sink>(&CollectorLog::standardError)) {}
CollectorLog::CollectorLog(Sink sink)
    : sink_(std::make_shared<const Sink>(sink ? std::move(sink) : Sink(&CollectorLog::standardError))) {}

std::string CollectorLog::line(LogText event, const LogField* fields, std::size_t count) {
    std::string out(event.view());
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(' ');
        out += fields[i].key.view();
        out.push_back('=');
        out += fields[i].value.text();
    }
    return out;
}

void CollectorLog::emit(LogText event, std::initializer_list<LogField> fields) const noexcept {
    try {
        std::string l = line(event, fields.begin(), fields.size());
        if (sink_) (*sink_)(l);
    } catch (...) {
        // Logging never fails its caller.
    }
}

void CollectorLog::emit(LogText event, const std::vector<LogField>& fields) const noexcept {
    try {
        std::string l = line(event, fields.data(), fields.size());
        if (sink_) (*sink_)(l);
    } catch (...) {
        // Logging never fails its caller, and has nowhere else to tell.
    }
}

void CollectorLog::standardError(std::string_view line) noexcept {
    try {
        std::string buf;
        buf.reserve(line.size() + 1);
        buf.append(line);
        buf.push_back('\n');
        // One write per line, so lines from several threads never interleave.
        ssize_t r;
        do {
            // A write interrupted by a signal is retried, and any other failure drops the line.
            r = ::write(STDERR_FILENO, buf.data(), buf.size());
        } while (r < 0 && errno == EINTR);
    } catch (const std::bad_alloc&) {
        // No room for the line: it is lost, never the caller's work.
    }
}

CapturingLogSink::CapturingLogSink() : state_(std::make_shared<State>()) {}

CollectorLog::Sink CapturingLogSink::sink() const {
    // The lambda holds its own share of the state, so lines still land after the CapturingLogSink
    // is gone.
    std::shared_ptr<State> state = state_;
    return [state](std::string_view line) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->lines.emplace_back(line);
    };
}

std::vector<std::string> CapturingLogSink::lines() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Returns a copy taken under the lock, never a view of the live vector.
    return state_->lines;
}

void CapturingLogSink::clear() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->lines.clear();
}

}  // namespace orvo
