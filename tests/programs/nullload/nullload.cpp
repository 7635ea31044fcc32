// Faults on purpose: a load from address 0. Sleeps first, so that other programs run.
#include "nimb.h"

extern "C" char NullLoad_At[];

int main() {
    put(PROC_NAME, "nullload", 8);
    sleep(30);
    printOn(SERIAL, "nullload: faulting at 0x%lX\n", reinterpret_cast<uint64_t>(NullLoad_At));
    asm volatile(".globl NullLoad_At\nNullLoad_At:\n\tmovq 0x0, %%rax" ::: "rax", "memory");
    printOn(SERIAL, "nullload: still running\n");
    return 1;
}
