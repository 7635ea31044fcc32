// One put of no bytes with every register set to a pattern; the registers as they are
// after the return go to Conform_After (RAX, RBX, RCX, RDX, RSI, RDI, RBP, RSP, R8-R15).

    .text
    .globl Conform_CallKeepsRegisters, Conform_AfterSyscall
Conform_CallKeepsRegisters:
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, Conform_RspBefore(%rip)
    movabs $0x1111111111111111, %rbx
    movabs $0x2222222222222222, %rbp
    movabs $0x8888888888888888, %r8
    movabs $0x9999999999999999, %r9
    movabs $0xCCCCCCCCCCCCCCCC, %r12
    movabs $0xDDDDDDDDDDDDDDDD, %r13
    movabs $0xEEEEEEEEEEEEEEEE, %r14
    movabs $0xFFFFFFFFFFFFFFF0, %r15
    xorl %edi, %edi                 // put
    xorl %esi, %esi                 // TERM
    leaq Conform_Scratch(%rip), %rdx
    xorl %r10d, %r10d               // no bytes
    syscall
Conform_AfterSyscall:
    movq %rax, Conform_After+0(%rip)
    movq %rbx, Conform_After+8(%rip)
    movq %rcx, Conform_After+16(%rip)
    movq %rdx, Conform_After+24(%rip)
    movq %rsi, Conform_After+32(%rip)
    movq %rdi, Conform_After+40(%rip)
    movq %rbp, Conform_After+48(%rip)
    movq %rsp, Conform_After+56(%rip)
    movq %r8, Conform_After+64(%rip)
    movq %r9, Conform_After+72(%rip)
    movq %r10, Conform_After+80(%rip)
    movq %r11, Conform_After+88(%rip)
    movq %r12, Conform_After+96(%rip)
    movq %r13, Conform_After+104(%rip)
    movq %r14, Conform_After+112(%rip)
    movq %r15, Conform_After+120(%rip)
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    ret

    .section .note.GNU-stack,"",@progbits
