// The image's entry point: leave the loader's stack for the handler stack, whose top is
// the lowest address of InitialKStack, and run the start-up sequence on it.
#include "asmDefs.h"
    .text
    .globl KInit_Entry
KInit_Entry:
    leaq InitialKStack(%rip), %rsp
    movq %rsp, %rbp
    call KInit_Start
1:  cli
    hlt
    jmp 1b

    .section .note.GNU-stack,"",@progbits
