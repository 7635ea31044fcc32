// Test interrupt-controller module that only reports that it ran; loaded after the real
// one it must be skipped, loaded alone it must run.
#include "nimbmod.h"

static void Second_Init(uint32_t*, uint64_t*, uint8_t*) {
    ModCallTable.Log(LOG_INFO, "Test interrupt-controller module started");
}

static const HardIntExports Exports = {Second_Init};
NIMB_MODULE(HARDINT_ID, Exports);
