// Faults on purpose: a load from the kernel's image, mapped but not for ring 3.
#include "nimb.h"

extern "C" char KernelLoad_At[];

int main() {
    put(PROC_NAME, "kernelload", 10);
    sleep(30);
    printOn(SERIAL, "kernelload: faulting at 0x%lX\n", reinterpret_cast<uint64_t>(KernelLoad_At));
    asm volatile(".globl KernelLoad_At\nKernelLoad_At:\n\tmovq 0xffffffff80000000, %%rax" ::: "rax", "memory");
    printOn(SERIAL, "kernelload: still running\n");
    return 1;
}
