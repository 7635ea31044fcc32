// Port input/output and model-specific registers (declared in utils.h), SysV ABI.
#include "asmDefs.h"
    .text
    .globl IO_Outb, IO_Inb, IO_Outw, IO_Inw, rdmsr, wrmsr

// void IO_Outb(uint16_t port, uint8_t value)
IO_Outb:
    movw %di, %dx
    movb %sil, %al
    outb %al, %dx
    ret

// uint8_t IO_Inb(uint16_t port)
IO_Inb:
    movw %di, %dx
    xorl %eax, %eax
    inb %dx, %al
    ret

// void IO_Outw(uint16_t port, uint16_t value)
IO_Outw:
    movw %di, %dx
    movw %si, %ax
    outw %ax, %dx
    ret

// uint16_t IO_Inw(uint16_t port)
IO_Inw:
    movw %di, %dx
    xorl %eax, %eax
    inw %dx, %ax
    ret

// void rdmsr(uint32_t msr, uint32_t* lo, uint32_t* hi)
rdmsr:
    movl %edi, %ecx
    movq %rdx, %r8
    rdmsr
    movl %eax, (%rsi)
    movl %edx, (%r8)
    ret

// void wrmsr(uint32_t msr, uint32_t lo, uint32_t hi)
wrmsr:
    movl %edi, %ecx
    movl %esi, %eax
    wrmsr
    ret

    .section .note.GNU-stack,"",@progbits
