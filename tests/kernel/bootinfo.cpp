// Test image: reports what start-up copied out of the loader's responses, before the
// firmware tables are looked at.
#include "kinit.h"
#include "ktest.h"
#include "printf.h"

void KTest_Hook(KTest_Stage stage) {
    if (stage != KTest_Stage::AFTER_MEMORY) return;
    printf_("bootinfo: EFISysTableAddr=0x%lX ModCount=%lu\n", EFISysTableAddr, ModCount);
    for (uint64_t i = 0; i < ModCount; i++)
        printf_("bootinfo: module %lu size %lu\n", i, Modules[i].size);
    printf_("bootinfo: done\n");
}
