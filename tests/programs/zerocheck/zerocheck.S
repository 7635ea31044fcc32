// A new thread's entry: the kernel starts it with RBP at the lowest address of its stack,
// which the checker gets as its argument.
    .text
    .globl ZeroCheck_Entry
ZeroCheck_Entry:
    movq %rbp, %rdi
    call ZeroCheck_Stack
1:  jmp 1b

    .section .note.GNU-stack,"",@progbits
