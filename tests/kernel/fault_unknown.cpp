// An interrupt on a vector nobody claimed: one warning, then execution goes on with
// every register as it was.
#include "faults.h"

// The registers a call may clobber under the System V convention; the hook compares them by
// position, so its bound of 9 must match the field count.
struct Scratch {
    uint64_t rax, rcx, rdx, rsi, rdi, r8, r9, r10, r11;
};

static Scratch RaiseVector40(Scratch in) {
    register uint64_t r8 asm("r8") = in.r8;
    register uint64_t r9 asm("r9") = in.r9;
    register uint64_t r10 asm("r10") = in.r10;
    register uint64_t r11 asm("r11") = in.r11;
    asm volatile("int $40"
                 : "+a"(in.rax), "+c"(in.rcx), "+d"(in.rdx), "+S"(in.rsi), "+D"(in.rdi), "+r"(r8), "+r"(r9), "+r"(r10),
                   "+r"(r11)
                 :
                 : "memory", "cc");
    in.r8 = r8;
    in.r9 = r9;
    in.r10 = r10;
    in.r11 = r11;
    return in;
}

void KTest_Hook(KTest_Stage stage) {
    if (stage != KTest_Stage::AFTER_TABLES) return;
    // All values differ, so swapped registers show too: rax and rcx exchanged would count as 2
    // changed.
    Scratch before = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x8888, 0x9999, 0xAAAA, 0xBBBB};
    Scratch after = RaiseVector40(before);
    const uint64_t* b = &before.rax;
    const uint64_t* a = &after.rax;
    int changed = 0;
    for (int i = 0; i < 9; i++)
        if (a[i] != b[i]) changed++;
    printf_("fault test: back from vector 40, %d registers changed\n", changed);
    KTest_Exit(changed == 0 ? 0 : 1);
}
