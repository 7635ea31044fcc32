// Entry of the benchmark kernel image: reads the time-stamp counter before the kernel's
// own entry runs, so the kernel's share of a boot starts at its first instruction.
// Registers are left as the loader handed them over (RAX and RDX cleared again).
    .text
    .globl Bench_KernelEntry
Bench_KernelEntry:
    rdtsc
    shlq $32, %rdx
    orq %rdx, %rax
    movq %rax, Bench_EntryTsc(%rip)
    xorl %eax, %eax
    xorl %edx, %edx
    jmp KInit_Entry

    .section .note.GNU-stack,"",@progbits
