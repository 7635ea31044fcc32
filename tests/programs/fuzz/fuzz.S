// Register-level helpers of the hostile-call generator.

    .text
// Fuzz_CallOnStack(rsp, number, a, b, c): one system call made with the given RSP.
    .globl Fuzz_CallOnStack
Fuzz_CallOnStack:
    pushq %rbx
    pushq %rbp
    movq %rsp, Fuzz_SavedRsp(%rip)
    movq %rdi, %rax
    movq %rsi, %rdi
    movq %rdx, %rsi
    movq %rcx, %rdx
    movq %r8, %r10
    movq %rax, %rsp
    syscall
    movq Fuzz_SavedRsp(%rip), %rsp
    popq %rbp
    popq %rbx
    ret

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
Fuzz_SavedRsp:
    .quad 0
    .globl Fuzz_ParkedCount, Fuzz_ParkedBases
Fuzz_ParkedCount:
    .quad 0
Fuzz_ParkedBases:
    .skip 8 * 16

    .section .note.GNU-stack,"",@progbits
