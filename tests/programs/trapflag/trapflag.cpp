// Faults on purpose: sets the trap flag and leaves it set, so the next instruction ends
// in a debug exception.
#include "nimb.h"

extern "C" char TrapFlag_After[];

int main() {
    put(PROC_NAME, "trapflag", 8);
    sleep(30);
    printOn(SERIAL, "trapflag: trap after 0x%lX\n", reinterpret_cast<uint64_t>(TrapFlag_After));
    asm volatile(
        "pushfq\n\t"
        "orq $0x100, (%%rsp)\n\t"
        "popfq\n\t"
        "nop\n"
        ".globl TrapFlag_After\nTrapFlag_After:\n\t"
        "nop" ::
            : "memory", "cc");
    printOn(SERIAL, "trapflag: still running\n");
    return 1;
}
