#pragma once
#include <string>

#include "OrvoCollectorAgent/Runtime/PauseFlags.h"

namespace orvo {

// The mark in the menu bar (or tray) and what it says to accessibility: paused
// when the custodian, the portal or the firm holds collection; revocation
// alone does not count.
struct MenuBarMark {
    std::string image;  // "MenuBarMark" or "MenuBarMarkPaused"
    std::string label;  // "ORVO Collector" or "ORVO Collector, paused"
    bool paused = false;

    static MenuBarMark forFlags(const PauseFlags& flags);
    bool operator==(const MenuBarMark&) const = default;
};

}  // namespace orvo
