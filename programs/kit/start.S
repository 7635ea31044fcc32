// Program start-up: the executable header the kernel looks for, then the first thread's
// entry, which calls main and ends the process with main's result.

    .section .nimb_header, "a"
    .ascii "NIMBEXEC1"
    .byte 0
    .quad _start                    // absolute entry address, read from offset 10

    .text
    .globl _start
_start:
    // The kernel starts a thread with RBP at the lowest address of its usable stack.
    movq %rbp, Kit_MainStackBase(%rip)
    xorl %ebp, %ebp
    call main
    movslq %eax, %rsi
    movl $8, %edi                   // exit
    syscall
1:  jmp 1b

    .section .note.GNU-stack,"",@progbits
