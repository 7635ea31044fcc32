// The timer tick at the register level: save the interrupted registers, keep the
// interrupted thread's context on the stack it ran on, pick the next thread and resume it.
// The tick's steps in between run on the handler stack (sched.cpp), so a thread's stack
// only ever holds its own 21-word frame.

#include "asmDefs.h"

    .text
    .globl Tables_TimerISR, Context_SaveCPU, Context_PushCPU, Context_RestoreCPU, Sched_Resume
    .globl Sched_ResumeNext, Sched_Yield, Sched_HandOverFrom

// Interrupt gate 0x20, entered straight from the IDT.
Tables_TimerISR:
    // Long kernel work opens a window for the tick (Sched_ServiceTicks): then the tick is
    // only counted, on the stack that work runs on, and the work goes on.
    cmpb $0, Sched_CountTicksOnly(%rip)
    jne Tables_CountTick
    call Context_SaveCPU
    movq $InitialKStack, %rsp       // the handler stack's top
    movq %rsp, %rbp
    cld
    call Sched_TickSave
    testb %al, %al
    jz 1f
    // The pushed words go directly below the processor's frame, on the interrupted stack.
    movq Reg_RSP(%rip), %rsp
    call Context_PushCPU
    movq $InitialKStack, %rsp
    movq %rsp, %rbp
1:  call Sched_TickSwitch
    movq ASM_THREAD_STACK_RSP(%rax), %rsp
    movq ASM_THREAD_STACK_BASE(%rax), %rbp
    jmp Context_RestoreCPU
    call Sched_Unreachable

// The processor left RSP 8 bytes off a 16-byte boundary; nine pushes restore it.
Tables_CountTick:
    SAVE_SCRATCH
    cld
    call Sched_CountTick
    RESTORE_SCRATCH
    iretq

// Stores the general registers, RBP, FS and GS in the save area, and the stack pointer
// from before the call (the interrupt frame's address) in Reg_RSP. Clobbers RAX.
Context_SaveCPU:
    movq %rax, Reg_RAX(%rip)
    movq %rbx, Reg_RBX(%rip)
    movq %rcx, Reg_RCX(%rip)
    movq %rdx, Reg_RDX(%rip)
    movq %rsi, Reg_RSI(%rip)
    movq %rdi, Reg_RDI(%rip)
    movq %r8, Reg_R8(%rip)
    movq %r9, Reg_R9(%rip)
    movq %r10, Reg_R10(%rip)
    movq %r11, Reg_R11(%rip)
    movq %r12, Reg_R12(%rip)
    movq %r13, Reg_R13(%rip)
    movq %r14, Reg_R14(%rip)
    movq %r15, Reg_R15(%rip)
    movq %rbp, Reg_RBP(%rip)
    movw %fs, %ax
    movzwq %ax, %rax
    movq %rax, Reg_FS(%rip)
    movw %gs, %ax
    movzwq %ax, %rax
    movq %rax, Reg_GS(%rip)
    leaq 8(%rsp), %rax
    movq %rax, Reg_RSP(%rip)
    ret

// Called with RSP at the interrupt frame; returns with RSP ASM_PUSHED_WORDS words lower,
// at word 0 of the complete saved frame. Clobbers RAX.
Context_PushCPU:
    popq %rax                       // the return address; RSP is back at the frame
1:  pushq Reg_FS(%rip)
    pushq Reg_GS(%rip)
    pushq Reg_RAX(%rip)
    pushq Reg_RBX(%rip)
    pushq Reg_RCX(%rip)
    pushq Reg_RDX(%rip)
    pushq Reg_RSI(%rip)
    pushq Reg_RDI(%rip)
    pushq Reg_R8(%rip)
    pushq Reg_R9(%rip)
    pushq Reg_R10(%rip)
    pushq Reg_R11(%rip)
    pushq Reg_R12(%rip)
    pushq Reg_R13(%rip)
    pushq Reg_R14(%rip)
    pushq Reg_R15(%rip)
2:  .if (2b - 1b) != 6 * ASM_PUSHED_WORDS  // each push of a saved word takes 6 bytes
    .error "Context_PushCPU pushes other than ASM_PUSHED_WORDS words"
    .endif
    jmpq *%rax

// void Sched_Resume(Thread* t): leaves the current stack for good and resumes t from its
// saved frame, as the tick would.
Sched_Resume:
    movq ASM_THREAD_STACK_RSP(%rdi), %rsp
    movq ASM_THREAD_STACK_BASE(%rdi), %rbp
    jmp Context_RestoreCPU

// void Sched_ResumeNext(): the current thread is gone; the choice of the next one runs on
// the handler stack, since the old thread's ring-0 stack may be given back meanwhile.
Sched_ResumeNext:
    movq $InitialKStack, %rsp
    movq %rsp, %rbp
    call Sched_HandOver
    movq %rax, %rdi
    jmp Sched_Resume

// void Sched_Yield(): the calling kernel thread's frame is built on its own stack as a tick
// taken at the return would leave it (the registers a call preserves included), then the
// next thread is chosen on the handler stack. The thread goes on at the return, with
// interrupts on.
Sched_Yield:
    popq %rax                       // the return address
    movq %rsp, %rcx                 // RSP once returned
    PUSH_RING0_FRAME_HEAD %rcx, ASM_RFLAGS_INTERRUPTS_ON, %rax
    pushq $0                        // RAX
    pushq %rbx
    .rept 8                         // RCX, RDX, RSI, RDI, R8-R11: the caller does not keep them
    pushq $0
    .endr
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    jmp Sched_HandOverFrom

// Entered by a jump with RSP at word 0 of the current thread's complete frame and its RBP
// loaded: the frame is recorded in the thread, and the next runnable thread is resumed.
Sched_HandOverFrom:
    movq currThread(%rip), %rdx
    movq %rsp, ASM_THREAD_STACK_RSP(%rdx)
    movq %rbp, ASM_THREAD_STACK_BASE(%rdx)
    jmp Sched_ResumeNext

// Entered by a jump with RSP at word 0 of a saved frame and RBP loaded; never returns.
Context_RestoreCPU:
    movw Reg_Data(%rip), %ax
    movw %ax, %ds
    movw %ax, %es
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %r11
    popq %r10
    popq %r9
    popq %r8
    popq %rdi
    popq %rsi
    popq %rdx
    popq %rcx
    popq %rbx
    popq %rax
    popq %gs
    popq %fs
    // A return to ring 3 takes only flags a program may hold, whoever built the frame.
    testb $3, 8(%rsp)               // CS
    jz 1f
    andq $ASM_RFLAGS_USER_MAY_HOLD, 16(%rsp)
    orq $ASM_RFLAGS_INTERRUPTS_ON, 16(%rsp)
1:  iretq

    .section .note.GNU-stack,"",@progbits
