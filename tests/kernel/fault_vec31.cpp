// A software interrupt on the last exception vector: reported as interrupt number 31,
// with the address after the INT instruction on line 1.
#include "faults.h"

extern "C" char FaultVec31After[];

[[gnu::noinline]] static void RaiseVector31() {
    asm volatile(
        "int $31\n"
        ".globl FaultVec31After\n"
        "FaultVec31After: nop\n" ::
            : "memory");
}

void KTest_Hook(KTest_Stage stage) {
    if (stage != KTest_Stage::AFTER_TABLES) return;
    Faults_Announce("vector 31", FaultVec31After);
    RaiseVector31();
}
