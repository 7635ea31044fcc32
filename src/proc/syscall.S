// SYSCALL entry. The caller's registers go onto the calling thread's own ring-0 stack
// (kernel memory, out of reach of the process's other threads), the handler runs below
// them on that same stack, and SYSRET returns. Long work lets the tick in between its
// pieces (proc/pieces.h): the tick then saves the thread right there, on its own stack,
// as it would a kernel thread, and other calls run meanwhile. A call that gives up the
// processor switches to the next thread at once and returns when its thread is resumed.

#include "asmDefs.h"
#include "trace.h"

// SYSRET takes RFLAGS from R11: only flags the program may hold go back, with IF set.
    .macro SYSRET_TO_USER
    andq $ASM_RFLAGS_USER_MAY_HOLD, %r11
    orq $ASM_RFLAGS_INTERRUPTS_ON, %r11
    sysretq
    .endm

    .text
    .globl SCall_Entry
SCall_Entry:
    cli
    movq %rsp, SCall_UserRSP(%rip)
    // RSP is the only register free until the caller's are saved.
    movq currThread(%rip), %rsp
    testq %rsp, %rsp
    jz SCall_NoStack
    movq ASM_THREAD_KSTACK_TOP(%rsp), %rsp
    testq %rsp, %rsp
    jz SCall_NoStack                // a kernel thread has no ring-0 stack of its own

    pushq SCall_UserRSP(%rip)       // kept per thread: other calls run while this one is handed over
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
    // Kept in RBX (the handler preserves it), since other calls may run before this one
    // ends and rewrite rsp.
    movq %rsp, %rbx

    andq $-16, %rsp                 // the handler's frames go below the record
    movq %rsp, %rbp
    cld
    movq SCall_UserRSP(%rip), %rdi
    call SCall_UserStackValid
    testb %al, %al
    jz 1f
    TRACE_CALL_ENTER
    movq %rbx, %rdi
    call SCall_Handler
    TRACE_CALL_LEAVE
    jmp 2f
1:  movq $-1, %rax                  // an RSP outside the caller's own stack
2:  movq %rbx, %rsp
    cmpb $0, TriggerSwitch(%rip)
    jne SCall_HandOver

// RSP at the CallRegs record, the result in RAX.
SCall_Return:
    movq ASM_CALLREGS_RCX(%rsp), %rcx
    shrq $ASM_LOW_HALF_BITS, %rcx
    jnz SCall_BadReturn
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
    SYSRET_TO_USER

// The call took its thread off the processor (sleep, exit) or gave it up (sleep(0)): hand
// over now. The thread's frame is built on its ring-0 stack as a tick taken right here
// would leave it, so that whenever it is resumed it goes on at SCall_Resume, in ring 0
// with interrupts off, with the result in RAX, and returns through SYSRET.
SCall_HandOver:
    movb $0, TriggerSwitch(%rip)
    movq %rsp, %rcx                 // the CallRegs record: RSP to resume with
    leaq SCall_Resume(%rip), %rsi
    PUSH_RING0_FRAME_HEAD %rcx, ASM_RFLAGS_INTERRUPTS_OFF, %rsi
    pushq %rax                      // RAX: the call's result
    .rept ASM_PUSHED_WORDS - 3      // RBX..R15 (after FS, GS, RAX): SCall_Return restores them from the record
    pushq $0
    .endr
    jmp Sched_HandOverFrom

SCall_Resume:
    jmp SCall_Return

SCall_NoStack:
    movq SCall_UserRSP(%rip), %rsp
    movq $-1, %rax
    SYSRET_TO_USER

// The process ends on the thread's own ring-0 stack, as after any fault: the kill gives
// its memory back a piece at a time and lets the tick in between, and a tick taken on the
// handler stack would build its frames over the one it interrupted.
SCall_BadReturn:
    movq ASM_CALLREGS_RCX(%rsp), %rdi
    andq $-16, %rsp
    movq %rsp, %rbp
    call SCall_EndAtBadReturn

    .section .note.GNU-stack,"",@progbits
