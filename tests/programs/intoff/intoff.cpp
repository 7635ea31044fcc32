// Tries to take the processor for good: clears the interrupt flag and spins. Ring 3 must
// not be allowed to (the instruction faults), or no timer tick would ever come again.
#include "nimb.h"

extern "C" char IntOff_At[];

int main() {
    put(PROC_NAME, "intoff", 6);
    sleep(30);
    printOn(SERIAL, "intoff: faulting at 0x%lX\n", reinterpret_cast<uint64_t>(IntOff_At));
    asm volatile(".globl IntOff_At\nIntOff_At:\n\tcli" ::: "memory");
    for (uint64_t i = 0; i < 2000000000ull; i++) asm volatile("" ::: "memory");
    asm volatile("sti" ::: "memory");
    printOn(SERIAL, "intoff: still running\n");
    return 1;
}
