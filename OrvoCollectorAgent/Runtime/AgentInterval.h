#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The background agent's pause between passes, as its command line sets it
// ("--interval <seconds>"). The agent reads it, and `status` and the
// application read it back from the running agent's arguments.
namespace orvo::AgentInterval {

inline constexpr std::int64_t defaultSeconds = 900;
inline constexpr std::int64_t minimumSeconds = 60;

// The seconds a "--interval" value gives: decimal digits after an optional
// sign, at least minimumSeconds; none otherwise.
std::optional<std::int64_t> seconds(const std::string& text);

// The interval of an agent started with these arguments (after the program's
// name): the last "--interval" whose value reads, else the default.
std::int64_t of(const std::vector<std::string>& arguments);

}  // namespace orvo::AgentInterval
