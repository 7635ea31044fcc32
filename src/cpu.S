// Processor controls, one instruction each (declared in cpu.h).
#include "asmDefs.h"
    .text
    .globl Cpu_DisableInterrupts, Cpu_EnableInterrupts, Cpu_InterruptsEnabled, Cpu_Halt
    .globl Cpu_ReadCR0, Cpu_ReadCR2, Cpu_ReadCR3, Cpu_ReadCR4, Cpu_WriteCR3, Cpu_InvalidatePage
    .globl Cpu_ZeroQwords, Cpu_WriteCR0, Cpu_SwitchX87, Cpu_CopyQwords, Cpu_CopyQwordsDown

Cpu_DisableInterrupts:
    cli
    ret
Cpu_EnableInterrupts:
    sti
    ret
Cpu_InterruptsEnabled:
    pushfq
    popq %rax
    shrq $9, %rax
    andl $1, %eax
    ret
Cpu_Halt:
    hlt
    ret
Cpu_ReadCR0:
    movq %cr0, %rax
    ret
Cpu_ReadCR2:
    movq %cr2, %rax
    ret
Cpu_ReadCR3:
    movq %cr3, %rax
    ret
Cpu_ReadCR4:
    movq %cr4, %rax
    ret
Cpu_WriteCR0:
    movq %rdi, %cr0
    ret
Cpu_WriteCR3:
    movq %rdi, %cr3
    ret
Cpu_InvalidatePage:
    invlpg (%rdi)
    ret
Cpu_ZeroQwords:
    movq %rsi, %rcx
    xorl %eax, %eax
    rep stosq
    ret
// Ascending: correct for any overlap with dest below src.
Cpu_CopyQwords:
    movq %rdx, %rcx
    cld
    rep movsq
    ret
// Descending (last qword first): correct for any overlap with dest above src.
Cpu_CopyQwordsDown:
    leaq -8(%rdi,%rdx,8), %rdi
    leaq -8(%rsi,%rdx,8), %rsi
    movq %rdx, %rcx
    std
    rep movsq
    cld
    ret
Cpu_SwitchX87:
    fnsave (%rdi)
    frstor (%rsi)
    ret

    .section .note.GNU-stack,"",@progbits
