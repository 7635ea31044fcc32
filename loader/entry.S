// The loader stage's register-level code: the multiboot2 header, the 32-bit entry that
// GRUB jumps to, the switch to long mode, port access, halting and the hand-over to the
// kernel. The C++ part (main.cpp) runs in between, identity-mapped.

#define MB2_MAGIC        0xE85250D6
#define MB2_ARCH_I386    0
#define EFER_MSR         0xC0000080
#define EFER_LME         0x100
#define CR0_AT_HANDOFF   0x80010011 /* PG, WP, ET, PE: what the kernel's protocol promises */
#define CR4_PAE          0x20
#define HHDM_BASE        0xffff800000000000
#define SEL_CODE64       0x28
#define SEL_DATA64       0x30

    .section .multiboot, "a"
    .balign 8
Loader_Mb2Header:
    .long MB2_MAGIC
    .long MB2_ARCH_I386
    .long Loader_Mb2HeaderEnd - Loader_Mb2Header
    .long 0x100000000 - (MB2_MAGIC + MB2_ARCH_I386 + (Loader_Mb2HeaderEnd - Loader_Mb2Header))
    // Framebuffer: 1024x768x32 if GRUB can; optional, so a text-only machine still boots
    // far enough to report on the serial line.
    .balign 8
    .short 5, 1
    .long 20
    .long 1024, 768, 32
    // Modules page aligned.
    .balign 8
    .short 6, 0
    .long 8
    .balign 8
    .short 0, 0
    .long 8
Loader_Mb2HeaderEnd:

// Boot page tables: the low 4 GiB identity-mapped with 2 MiB pages, and the same
// 4 GiB again at the direct-map base, so that the hand-over can run from there.
    .section .data.pagetables, "aw"
    .balign 4096
    .globl Loader_BootPDPT
Loader_BootPML4:
    .quad Loader_BootPDPT + 3
    .fill 255, 8, 0
    .quad Loader_BootPDPT + 3
    .fill 255, 8, 0
Loader_BootPDPT:
    .quad Loader_BootPD + 0x0000 + 3
    .quad Loader_BootPD + 0x1000 + 3
    .quad Loader_BootPD + 0x2000 + 3
    .quad Loader_BootPD + 0x3000 + 3
    .fill 508, 8, 0
Loader_BootPD:
    .set pd_index, 0
    .rept 2048
    .quad (pd_index << 21) | 0x83
    .set pd_index, pd_index + 1
    .endr

// The descriptor table the kernel gets, laid out as the protocol has it: null, 16-bit
// code and data, 32-bit code and data, 64-bit code (0x28) and data (0x30). Accessed bits
// are preset so that loading a selector never writes to the table.
    .section .data.gdt, "aw"
    .balign 16
    .globl Loader_Gdt
Loader_Gdt:
    .quad 0
    .quad 0x00009B000000FFFF
    .quad 0x000093000000FFFF
    .quad 0x00CF9B000000FFFF
    .quad 0x00CF93000000FFFF
    .quad 0x00AF9B000000FFFF
    .quad 0x00CF93000000FFFF
Loader_GdtEnd:
    .balign 8
    .short 0
Loader_GdtPtr32:
    .short Loader_GdtEnd - Loader_Gdt - 1
    .long Loader_Gdt

    .section .bss.stack, "aw", @nobits
    .balign 16
Loader_Stack:
    .skip 32768
Loader_StackTop:

    .text
    .code32
    .globl Loader_Start32
Loader_Start32:
    cli
    cld
    movl $Loader_StackTop, %esp
    movl %eax, %edi             // multiboot2 magic, first argument of Loader_Main
    movl %ebx, %esi             // boot information, second argument

    // Mask both legacy interrupt controllers.
    movb $0xFF, %al
    outb %al, $0xA1
    outb %al, $0x21

    // Long mode: PAE as the only CR4 bit (clears what UEFI left there), our tables,
    // EFER.LME alone, then paging with write protection.
    movl $CR4_PAE, %eax
    movl %eax, %cr4
    movl $Loader_BootPML4, %eax
    movl %eax, %cr3
    movl $EFER_MSR, %ecx
    movl $EFER_LME, %eax
    xorl %edx, %edx
    wrmsr
    movl $CR0_AT_HANDOFF, %eax
    movl %eax, %cr0

    lgdt Loader_GdtPtr32
    ljmp $SEL_CODE64, $Loader_Start64

    .code64
Loader_Start64:
    movl $SEL_DATA64, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %eax, %fs
    movl %eax, %gs
    movl $Loader_StackTop, %esp
    movl %edi, %edi             // upper halves are undefined after the mode switch
    movl %esi, %esi
    xorl %ebp, %ebp
    call Loader_Main
1:  cli
    hlt
    jmp 1b

    .globl Loader_Outb, Loader_Inb, Loader_HaltForever, Loader_Handoff, Loader_FlushTlb
Loader_Outb:
    movl %esi, %eax
    movl %edi, %edx
    outb %al, %dx
    ret

Loader_Inb:
    movl %edi, %edx
    xorl %eax, %eax
    inb %dx, %al
    ret

Loader_FlushTlb:
    movq %cr3, %rax
    movq %rax, %cr3
    ret

Loader_HaltForever:
    cli
1:  hlt
    jmp 1b

// Loader_Handoff(cr3 = rdi, entry = rsi, stack top = rdx, descriptor-table pointer = rcx):
// continues at this code's direct-map alias, loads the kernel's page tables (which map
// nothing in the lower half) and the descriptor table, and enters the kernel with every
// general register but RSP zero, interrupts and the direction flag clear.
Loader_Handoff:
    movabsq $HHDM_BASE, %rax
    leaq 1f(%rip), %r8
    addq %rax, %r8
    jmp *%r8
1:  movq %rdi, %cr3
    lgdt (%rcx)
    movq %rdx, %rsp
    pushq $SEL_CODE64
    leaq 2f(%rip), %rax
    pushq %rax
    lretq
2:  movl $SEL_DATA64, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %eax, %fs
    movl %eax, %gs
    pushq $0                    // return address: the kernel never returns
    pushq %rsi                  // consumed by the ret below
    pushq $2
    popfq
    xorl %eax, %eax
    xorl %ebx, %ebx
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %esi, %esi
    xorl %edi, %edi
    xorl %ebp, %ebp
    xorl %r8d, %r8d
    xorl %r9d, %r9d
    xorl %r10d, %r10d
    xorl %r11d, %r11d
    xorl %r12d, %r12d
    xorl %r13d, %r13d
    xorl %r14d, %r14d
    xorl %r15d, %r15d
    ret

    .section .note.GNU-stack,"",@progbits
