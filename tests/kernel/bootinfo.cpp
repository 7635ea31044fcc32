// Test image: reports what start-up copied out of the loader's responses, before the
// firmware tables are looked at, and, while the responses can still be read, what the
// loader answered.
#include "kinit.h"
#include "ktest.h"
#include "printf.h"

static void ReportResponses() {
    if (FirmwareType.response != nullptr)
        printf_("bootinfo: firmware_type=%lu\n", FirmwareType.response->firmware_type);
    if (EFISysTableReq.response != nullptr) printf_("bootinfo: efi_response=0x%lX\n", EFISysTableReq.response->address);
}

void KTest_Hook(KTest_Stage stage) {
    if (stage == KTest_Stage::AFTER_TABLES) ReportResponses();
    if (stage != KTest_Stage::AFTER_MEMORY) return;
    printf_("bootinfo: EFISysTableAddr=0x%lX ModCount=%lu\n", EFISysTableAddr, ModCount);
    for (uint64_t i = 0; i < ModCount; i++) printf_("bootinfo: module %lu size %lu\n", i, Modules[i].size);
    printf_("bootinfo: done\n");
}
