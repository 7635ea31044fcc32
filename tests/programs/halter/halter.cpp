// Faults on purpose: hlt, an instruction ring 3 may not execute.
#include "nimb.h"

extern "C" char Halter_At[];

int main() {
    put(PROC_NAME, "halter", 6);
    sleep(30);
    printOn(SERIAL, "halter: faulting at 0x%lX\n", reinterpret_cast<uint64_t>(Halter_At));
    asm volatile(".globl Halter_At\nHalter_At:\n\thlt" ::: "memory");
    printOn(SERIAL, "halter: still running\n");
    return 1;
}
