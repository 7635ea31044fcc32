// Faults on purpose: int 0x80, a gate ring 3 may not use.
#include "nimb.h"

extern "C" char IntN_At[];

int main() {
    put(PROC_NAME, "intn", 4);
    sleep(30);
    printOn(SERIAL, "intn: faulting at 0x%lX\n", reinterpret_cast<uint64_t>(IntN_At));
    asm volatile(".globl IntN_At\nIntN_At:\n\tint $0x80" ::: "memory");
    printOn(SERIAL, "intn: still running\n");
    return 1;
}
