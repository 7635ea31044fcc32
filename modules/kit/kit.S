/* Port input and output for boot modules, System V calling convention. */
    .text
    .globl Kit_Outb
Kit_Outb:
    movw %di, %dx
    movb %sil, %al
    outb %al, %dx
    ret

    .globl Kit_Inb
Kit_Inb:
    movw %di, %dx
    inb %dx, %al
    movzbl %al, %eax
    ret

    .globl Kit_IoWait
Kit_IoWait:
    xorl %eax, %eax
    outb %al, $0x80
    ret

    .section .note.GNU-stack, "", @progbits
