// Register-level side of the CPU tables: loading the GDT, TSS and IDT, the 32 exception
// stubs, and the entry routines behind the interrupt gates.

#include "asmDefs.h"

    .text

// void Tables_LoadGDT(const Tables_XR* gdtr)
// After LGDT the old selectors still name the loader's descriptors: reload CS by a far
// return, then every data segment, then the task register.
    .globl Tables_LoadGDT
Tables_LoadGDT:
    lgdt (%rdi)
    pushq $ASM_SEL_KERNEL_CODE
    leaq ReloadDat(%rip), %rax
    pushq %rax
    lretq
ReloadDat:
    movw $ASM_SEL_KERNEL_DATA, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    movw %ax, %ss
    movw $ASM_SEL_TSS, %ax
    ltr %ax
    ret

// void Tables_LoadIDT(const Tables_XR* idtr)
    .globl Tables_LoadIDT
Tables_LoadIDT:
    lidt (%rdi)
    ret

// Exception stubs. The frame is what the processor pushed, error code included if any;
// the fault handler reports it and never returns, so no register is saved.
    .macro EXCEPTION_STUB n
    .globl Tables_ISR\n
Tables_ISR\n:
    pushq $\n
    movq $\n, %rdi
    leaq 8(%rsp), %rsi
    cld
    call Tables_FaultHandler
    addq $8, %rsp
    iretq
    .endm

    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    EXCEPTION_STUB \n
    .endr

// An interrupt entry that runs its body on the interrupted stack. The processor left
// that stack 8 bytes off a 16-byte boundary; nine pushes restore the alignment.
    .macro STACK_LOCAL_ENTRY name, body
    .globl \name
\name:
    SAVE_SCRATCH
    leaq 72(%rsp), %rdi
    cld
    call \body
    RESTORE_SCRATCH
    iretq
    .endm

    STACK_LOCAL_ENTRY Tables_UnknownIntEntry, Tables_UnknownInt
    STACK_LOCAL_ENTRY Tables_MouseEntry, Tables_MouseIRQ

// The keyboard runs on the handler stack. If the key arrives while the processor is
// already on that stack (the idle halt of a timer tick, start-up's last halt), its frame
// lies there too, so the handler stays below it instead of starting over at the top.
    .globl Tables_KBDEntry
Tables_KBDEntry:
    movq %rsp, PrevRsp(%rip)
    movq %rbp, PrevRbp(%rip)
    cmpq $InitialKStack, %rsp
    jae 1f
    cmpq $(InitialKStack - ASM_HANDLER_STACK_SIZE), %rsp
    jae 2f
1:  movq $InitialKStack, %rsp
    movq %rsp, %rbp
2:  andq $-16, %rsp
    SAVE_SCRATCH
    subq $8, %rsp
    movq PrevRsp(%rip), %rdi
    cld
    call Tables_KBDHandler
    addq $8, %rsp
    RESTORE_SCRATCH
    movq PrevRsp(%rip), %rsp
    movq PrevRbp(%rip), %rbp
    iretq

    .section .note.GNU-stack,"",@progbits
