#include "OrvoCollectorAgent/Store/SQLiteValue.h"

#include <cmath>

namespace orvo {

std::optional<std::int64_t> SQLiteValue::int64Value() const noexcept {
    if (const auto* i = ifInt()) return *i;
    if (const auto* d = ifDouble()) {
        if (!std::isfinite(*d)) return std::nullopt;
        const double t = std::trunc(*d);
        // 2^63 is exactly representable; anything at or beyond it does not fit.
        if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
        return static_cast<std::int64_t>(t);
    }
    return std::nullopt;
}

std::optional<std::string> SQLiteValue::textValue() const {
    if (const auto* s = ifText()) return *s;
    return std::nullopt;
}

}  // namespace orvo
