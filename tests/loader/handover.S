// Entry of the loader hand-over check kernel: records the machine state exactly as the
// loader left it, then moves to its own stack and runs the checks (handover.cpp).
    .text
    .globl Handover_Entry
Handover_Entry:
    // Save everything before touching anything.
    movq %rax, Handover_Regs+0(%rip)
    movq %rbx, Handover_Regs+8(%rip)
    movq %rcx, Handover_Regs+16(%rip)
    movq %rdx, Handover_Regs+24(%rip)
    movq %rsi, Handover_Regs+32(%rip)
    movq %rdi, Handover_Regs+40(%rip)
    movq %rbp, Handover_Regs+48(%rip)
    movq %r8, Handover_Regs+56(%rip)
    movq %r9, Handover_Regs+64(%rip)
    movq %r10, Handover_Regs+72(%rip)
    movq %r11, Handover_Regs+80(%rip)
    movq %r12, Handover_Regs+88(%rip)
    movq %r13, Handover_Regs+96(%rip)
    movq %r14, Handover_Regs+104(%rip)
    movq %r15, Handover_Regs+112(%rip)
    movq %rsp, Handover_Regs+120(%rip)
    pushfq
    popq %rax
    movq %rax, Handover_Regs+128(%rip)
    movq %cr0, %rax
    movq %rax, Handover_Regs+136(%rip)
    movq %cr4, %rax
    movq %rax, Handover_Regs+144(%rip)
    movq %cr3, %rax
    movq %rax, Handover_Regs+152(%rip)
    movl $0xC0000080, %ecx
    rdmsr
    shlq $32, %rdx
    orq %rdx, %rax
    movq %rax, Handover_Regs+160(%rip)
    xorl %eax, %eax
    movw %cs, %ax
    movq %rax, Handover_Regs+168(%rip)
    movw %ss, %ax
    movq %rax, Handover_Regs+176(%rip)
    movw %ds, %ax
    movq %rax, Handover_Regs+184(%rip)
    sgdt Handover_Gdtr(%rip)
    movq (%rsp), %rax
    movq %rax, Handover_Regs+192(%rip)     // the word at the top of the stack (return address)
    leaq Handover_StackTop(%rip), %rsp
    call Handover_Main
1:  cli
    hlt
    jmp 1b
    .globl Handover_Outb, Handover_Inb
Handover_Outb:
    movl %esi, %eax
    movl %edi, %edx
    outb %al, %dx
    ret
Handover_Inb:
    movl %edi, %edx
    inb %dx, %al
    ret
    .bss
    .balign 16
    .globl Handover_Regs, Handover_Gdtr
Handover_Regs: .skip 256
Handover_Gdtr: .skip 16
    .balign 16
    .skip 65536
Handover_StackTop:
    .section .note.GNU-stack,"",@progbits
