// SYSCALL entry. The caller's registers go onto the calling thread's own ring-0 stack
// (kernel memory, out of reach of the process's other threads), the handler runs on the
// handler stack, and SYSRET returns. A call that took its thread off the run queues
// waits there, halted, until a timer tick has switched the thread out.

    .set THREAD_KSTACK_TOP, 56      // Thread.KStackTop (schedTypes.h checks the layout)

    .text
    .globl SCall_Entry
SCall_Entry:
    cli
    movq %rsp, SCall_UserRSP(%rip)
    // RSP is the only register free until the caller's are saved.
    movq currThread(%rip), %rsp
    testq %rsp, %rsp
    jz SCall_NoStack
    movq THREAD_KSTACK_TOP(%rsp), %rsp
    testq %rsp, %rsp
    jz SCall_NoStack                // a kernel thread has no ring-0 stack of its own

    pushq SCall_UserRSP(%rip)       // kept per thread: other calls run while this one waits
    pushq %rcx
    pushq %r11
    pushq %rbx
    pushq %rdx
    pushq %r8
    pushq %r9
    pushq %r10
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    pushq %rdi
    pushq %rsi
    pushq %rbp
    movq %rsp, rsp(%rip)            // the CallRegs record

    movq $InitialKStack, %rsp       // the handler stack's top
    movq %rsp, %rbp
    cld
    movq SCall_UserRSP(%rip), %rdi
    call SCall_UserStackValid
    testb %al, %al
    jz 1f
    movq rsp(%rip), %rdi
    call SCall_Handler
    jmp 2f
1:  movq $-1, %rax                  // an RSP outside the caller's own stack
2:  movq rsp(%rip), %rsp
    cmpb $0, TriggerSwitch(%rip)
    jne SCall_Wait

SCall_Return:
    popq %rbp
    popq %rsi
    popq %rdi
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %r10
    popq %r9
    popq %r8
    popq %rdx
    popq %rbx
    popq %r11
    popq %rcx
    popq %rsp                       // the caller's RSP
    sysretq

// Wait, on the thread's ring-0 stack, until a tick has come: only the timer takes the
// thread off the processor, and a keyboard or mouse interrupt that ends the halt must
// not let it return early. RBX and R12 are restored from the record afterwards.
SCall_Wait:
    movb $0, TriggerSwitch(%rip)
    movq %rax, %r12
    movq TickCount(%rip), %rbx
3:  sti
    hlt
    cli
    cmpq TickCount(%rip), %rbx
    je 3b
    movq %r12, %rax
    jmp SCall_Return

SCall_NoStack:
    movq SCall_UserRSP(%rip), %rsp
    movq $-1, %rax
    sysretq

    .section .note.GNU-stack,"",@progbits
