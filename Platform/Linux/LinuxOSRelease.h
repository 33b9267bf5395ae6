#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

// What this computer's operating system calls itself, for the records the
// firm keeps: PRETTY_NAME of /etc/os-release (or /usr/lib/os-release), else
// the kernel's name and release ("Linux 6.1.0-18-amd64").
std::string linuxOSVersion();

// PRETTY_NAME of an os-release text, its quotes removed; none when absent or empty.
std::optional<std::string> osReleasePrettyName(std::string_view text);

}  // namespace orvo
