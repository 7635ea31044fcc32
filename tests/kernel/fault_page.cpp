// A write to an unmapped page: vector 14 with an error code (write, not present), so
// line 1 is the error code, line 2 the RIP, and CR2 the address written.
#include "faults.h"

extern "C" char FaultPageAt[];
constexpr uint64_t UNMAPPED = 0x7FF000001000;  // lower half, far above anything a loader maps

[[gnu::noinline]] static void WriteUnmapped() {
    asm volatile(
        ".globl FaultPageAt\n"
        "FaultPageAt: movq $0x55, (%0)\n" ::"r"(UNMAPPED)
        : "memory");
}

void KTest_Hook(KTest_Stage stage) {
    if (stage != KTest_Stage::AFTER_TABLES) return;
    printf_("fault test: writing to 0x%lX\n", UNMAPPED);
    Faults_Announce("page fault", FaultPageAt);
    WriteUnmapped();
}
