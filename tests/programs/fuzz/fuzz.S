// Register-level helpers of the hostile-call generator: the hostile fixture's call with a
// chosen RSP, and a parked thread.
#include "../hostile/callOnStack.S"

    .text
// A parked thread: notes the lowest address of its stack (the kernel starts it with RBP
// there) in the next free slot, then sleeps for good.
    .globl Fuzz_ParkedThread
Fuzz_ParkedThread:
    movq Fuzz_ParkedCount(%rip), %rax
    leaq Fuzz_ParkedBases(%rip), %rcx
    movq %rbp, (%rcx,%rax,8)
    incq %rax
    movq %rax, Fuzz_ParkedCount(%rip)
1:  movl $4, %edi                   // sleep
    movl $100000, %esi
    syscall
    jmp 1b

    .bss
    .balign 8
    .globl Fuzz_ParkedCount, Fuzz_ParkedBases
Fuzz_ParkedCount:
    .quad 0
Fuzz_ParkedBases:
    .skip 8 * 16

    .section .note.GNU-stack,"",@progbits
