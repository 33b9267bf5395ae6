#pragma once
// Runs the independent readers of tests/peers (Debian's python3-vobject and
// python3-icalendar) on a text we wrote and gives back what they read.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace orvo::test {

struct PeerProperty {
    std::string path;    // "VCARD/TEL.item1", "VEVENT/SUMMARY", ...
    std::string params;  // "K=v;K2=v2", sorted
    std::string value;   // unescaped; structured components joined by U+001F
};

inline std::string fromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// "read_vobject.py" or "read_icalendar.py". Fails the test when the peer refuses the text.
inline std::vector<PeerProperty> readWithPeer(const std::string& script, const std::string& text) {
    const auto result = runProcess({"/usr/bin/python3", (peersDir() / script).string()}, text);
    EXPECT_EQ(result.exitCode, 0) << script << " refused the text:\n" << result.err << "\n" << text;
    std::vector<PeerProperty> out;
    std::size_t start = 0;
    while (start < result.out.size()) {
        std::size_t end = result.out.find('\n', start);
        if (end == std::string::npos) end = result.out.size();
        const std::string line = result.out.substr(start, end - start);
        start = end + 1;
        const auto t1 = line.find('\t');
        const auto t2 = line.find('\t', t1 + 1);
        if (t1 == std::string::npos || t2 == std::string::npos) continue;
        out.push_back({line.substr(0, t1), fromHex(line.substr(t1 + 1, t2 - t1 - 1)), fromHex(line.substr(t2 + 1))});
    }
    return out;
}

inline std::vector<PeerProperty> named(const std::vector<PeerProperty>& all, const std::string& path) {
    std::vector<PeerProperty> out;
    for (const auto& p : all)
        if (p.path == path) out.push_back(p);
    return out;
}

// The content lines of a text after unfolding: what a reader sees as lines.
inline std::vector<std::string> unfoldedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line[0] == ' ' && !lines.empty()) {
            lines.back() += line.substr(1);
        } else {
            lines.push_back(line);
        }
        start = end + 2;
    }
    return lines;
}

}  // namespace orvo::test
