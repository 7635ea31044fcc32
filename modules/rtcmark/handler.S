/* The RTC mark's interrupt handler. The module image is unmapped as soon as init returns,
   so init copies everything from Rtc_HandlerStart to Rtc_HandlerEnd into memory from
   Mem_Alloc and points the gate at the copy. That is why this code is position
   independent: it reaches its own data RIP-relative, inside the copy, and the kernel only
   through the call table at its fixed address.

   On each periodic RTC interrupt (IRQ 8) it acknowledges the RTC, counts, draws the mark
   in the count's colour, prints a line every RTC_REPORT_EVERY interrupts, and ends the
   interrupt at the master 8259 (the slave runs in automatic EOI mode). */

    .set MOD_CALLS_ADDR, 0xC7FE00000
    .set CALL_PRINTF, 0                 /* slot offsets in the kernel call table */
    .set CALL_PLOT_PIXEL, 8
    .set CMOS_INDEX, 0x70
    .set CMOS_DATA, 0x71
    .set RTC_STATUS_C, 0x0C             /* reading it acknowledges the interrupt */
    .set PIC_MASTER_COMMAND, 0x20
    .set PIC_EOI, 0x20
    .set MARK_SIZE, 8
    .set RTC_REPORT_EVERY, 4            /* a power of two */

    .text
    .globl Rtc_HandlerStart, Rtc_Handler, Rtc_HandlerEnd, Rtc_MarkX, Rtc_Count
Rtc_HandlerStart:
Rtc_Handler:
    /* Everything a System V call may change, and the registers the loops keep. */
    pushq %rax
    pushq %rcx
    pushq %rdx
    pushq %rsi
    pushq %rdi
    pushq %r8
    pushq %r9
    pushq %r10
    pushq %r11
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %rbp
    movq %rsp, %rbp
    andq $-16, %rsp                     /* calls need a 16-byte aligned stack */
    cld

    /* Without this read the RTC raises no further interrupt. */
    movb $RTC_STATUS_C, %al
    outb %al, $CMOS_INDEX
    inb $CMOS_DATA, %al

    incq Rtc_Count(%rip)

    /* The mark: MARK_SIZE x MARK_SIZE pixels at (Rtc_MarkX, 0), white on odd counts. */
    xorl %r13d, %r13d                   /* colour */
    testq $1, Rtc_Count(%rip)
    jz 1f
    movl $0xFFFFFF, %r13d
1:  xorl %ebx, %ebx                     /* row */
2:  xorl %r12d, %r12d                   /* column */
3:  movq Rtc_MarkX(%rip), %rdi
    addq %r12, %rdi
    movq %rbx, %rsi
    movl %r13d, %edx
    movabsq $MOD_CALLS_ADDR, %rax
    call *CALL_PLOT_PIXEL(%rax)
    incq %r12
    cmpq $MARK_SIZE, %r12
    jb 3b
    incq %rbx
    cmpq $MARK_SIZE, %rbx
    jb 2b

    /* A line on the terminal (and serial) every RTC_REPORT_EVERY interrupts. */
    movq Rtc_Count(%rip), %rsi
    testq $RTC_REPORT_EVERY - 1, %rsi
    jnz 4f
    leaq Rtc_Report(%rip), %rdi
    movabsq $MOD_CALLS_ADDR, %rax
    movq CALL_PRINTF(%rax), %r11
    xorl %eax, %eax                     /* no vector registers carry arguments */
    call *%r11

4:  movb $PIC_EOI, %al
    outb %al, $PIC_MASTER_COMMAND

    movq %rbp, %rsp
    popq %rbp
    popq %r13
    popq %r12
    popq %rbx
    popq %r11
    popq %r10
    popq %r9
    popq %r8
    popq %rdi
    popq %rsi
    popq %rdx
    popq %rcx
    popq %rax
    iretq

    .balign 8
Rtc_Count:  .quad 0                     /* interrupts handled */
Rtc_MarkX:  .quad 0                     /* set by init, in the copy */
Rtc_Report: .asciz "RTC mark: %lu interrupts\n"
Rtc_HandlerEnd:

    .section .note.GNU-stack, "", @progbits
