// Test module of kind 7, which the kernel must not recognise: its init, if ever called,
// stops the machine with a message the boot test looks for.
#include "nimbmod.h"

static void Unknown_Init(uint32_t*, uint64_t*, uint8_t*) {
    ModCallTable.Panic("A module of unknown kind was started");
}

static const HardIntExports Exports = {Unknown_Init};
NIMB_MODULE(static_cast<ModuleType>(7), Exports);
