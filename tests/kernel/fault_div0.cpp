// A division by zero in kernel code: vector 0, no error code, so line 1 is the RIP.
#include "faults.h"

extern "C" char FaultDiv0At[];

[[gnu::noinline]] static void DivideByZero() {
    asm volatile(
        "xorl %%ecx, %%ecx\n"
        ".globl FaultDiv0At\n"
        "FaultDiv0At: divl %%ecx\n" ::
            : "eax", "ecx", "edx", "memory");
}

void KTest_Hook(KTest_Stage stage) {
    if (stage != KTest_Stage::AFTER_TABLES) return;
    Faults_Announce("division by zero", FaultDiv0At);
    DivideByZero();
}
