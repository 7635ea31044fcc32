// A system call made with a chosen RSP: Hostile_CallOnStack(rsp, number, a, b, c).

    .text
    .globl Hostile_CallOnStack
Hostile_CallOnStack:
    pushq %rbx
    pushq %rbp
    movq %rsp, Hostile_SavedRsp(%rip)
    movq %rdi, %rax
    movq %rsi, %rdi
    movq %rdx, %rsi
    movq %rcx, %rdx
    movq %r8, %r10
    movq %rax, %rsp
    syscall
    movq Hostile_SavedRsp(%rip), %rsp
    popq %rbp
    popq %rbx
    ret

    .bss
Hostile_SavedRsp:
    .quad 0

    .section .note.GNU-stack,"",@progbits
