/*
 * Turns the exception being handled into fixed log codes by rethrowing it with a bare throw and
 * catching it by type. caughtKind names its class and caughtErrno extracts an errno from a system
 * error. logCaught appends both as fields after the caller's fields.
 */
#include "OrvoCollectorKit/Wire/CaughtFailure.h"

#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace orvo {

namespace {

// The errno of a caught system error, or none.
int caughtErrno() noexcept {
    try {
        throw;
    } catch (const std::system_error& error) {
        // Only generic and system category values are errno numbers; other categories give 0,
        // which logCaught leaves out.
        return error.code().category() == std::generic_category() || error.code().category() == std::system_category()
                   ? error.code().value()
                   : 0;
    } catch (...) {
        return 0;
    }
}

}  // namespace

LogText caughtKind() noexcept {
    // A bare throw with nothing in flight would call std::terminate, so that case answers "none"
    // first.
    if (!std::current_exception()) return "none";
    try {
        // Derived types come before their bases, because system_error and range_error derive from
        // runtime_error and would otherwise be reported as it.
        throw;
    } catch (const std::bad_alloc&) {
        return "out_of_memory";
    } catch (const std::system_error&) {
        return "system_error";
    } catch (const std::range_error&) {
        return "range_error";
    } catch (const std::runtime_error&) {
        return "runtime_error";
    } catch (const std::logic_error&) {
        return "logic_error";
    } catch (const std::exception&) {
        return "exception";
    } catch (...) {
        return "unknown";
    }
}

void logCaught(const CollectorLog& log, LogText event, std::initializer_list<LogField> fields) noexcept {
    try {
        std::vector<LogField> all(fields);
        all.push_back({"failure", CollectorLogValue::code(caughtKind())});
        if (std::current_exception())
            if (const int number = caughtErrno(); number != 0)
                all.push_back({"errno", CollectorLogValue::count(number)});
        log.emit(event, all);
    } catch (...) {
        // Nothing is left to tell when even the line cannot be made.
    }
}

}  // namespace orvo
