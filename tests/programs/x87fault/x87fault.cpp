// Faults on purpose: an x87 division by zero with that exception unmasked; the next
// waiting x87 instruction raises it as a fault of this program (#MF).
#include "nimb.h"

extern "C" char X87Fault_At[];

int main() {
    put(PROC_NAME, "x87fault", 8);
    sleep(30);
    printOn(SERIAL, "x87fault: faulting at 0x%lX\n", reinterpret_cast<uint64_t>(X87Fault_At));
    asm volatile(
        "pushq $0x037B\n\t"  // every exception masked but division by zero
        "fldcw (%%rsp)\n\t"
        "popq %%rax\n\t"
        "fldz\n\t"
        "fld1\n\t"
        "fdiv %%st(1), %%st\n\t"
        ".globl X87Fault_At\nX87Fault_At:\n\t"
        "fwait" ::
            : "rax", "memory");
    printOn(SERIAL, "x87fault: still running\n");
    return 1;
}
