// CallOnStack(rsp, number, a, b, c): one system call made with a chosen RSP, not the
// caller's own stack (the hostile-call fixtures, hostile and fuzz). The caller's RSP waits
// in memory meanwhile: no register survives a call the kernel ends early.

    .text
    .globl CallOnStack
CallOnStack:
    pushq %rbx
    pushq %rbp
    movq %rsp, CallOnStack_SavedRsp(%rip)
    movq %rdi, %rax
    movq %rsi, %rdi
    movq %rdx, %rsi
    movq %rcx, %rdx
    movq %r8, %r10
    movq %rax, %rsp
    syscall
    movq CallOnStack_SavedRsp(%rip), %rsp
    popq %rbp
    popq %rbx
    ret

    .bss
    .balign 8
CallOnStack_SavedRsp:
    .quad 0

    .section .note.GNU-stack,"",@progbits
