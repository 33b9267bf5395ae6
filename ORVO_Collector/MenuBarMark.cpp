/*
 * Chooses the plain or paused menu bar image and label: a custodian, portal or firm pause makes it
 * paused.
 */
#include "ORVO_Collector/MenuBarMark.h"

namespace orvo {

MenuBarMark MenuBarMark::forFlags(const PauseFlags& flags) {
    if (flags.custodianPaused || flags.portalPaused || flags.firmPaused)
        return {"MenuBarMarkPaused", "ORVO Collector, paused", true};
    return {"MenuBarMark", "ORVO Collector", false};
}

}  // namespace orvo
