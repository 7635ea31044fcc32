// Numbers that assembly and C++ share: record offsets the register-level routines read,
// the selectors of the kernel's descriptor table, and the sizes of fixed stacks. Every
// .S file takes them from here (the C preprocessor runs over .S files), and the C++
// side defines its constants from them and asserts each offset beside its record, so a
// change to a record cannot leave the assembly reading the wrong field.
//
// Only #define lines, and assembler macros kept behind __ASSEMBLER__: the header must read
// as C++ and as assembly.
#pragma once

// Thread record (proc/schedTypes.h): stack.rsp, stack.base and KStackTop.
#define ASM_THREAD_STACK_RSP 8
#define ASM_THREAD_STACK_BASE 24
#define ASM_THREAD_KSTACK_TOP 56

// A thread's saved frame: the processor's five words (RIP, CS, RFLAGS, RSP, SS) and below
// them the words the kernel pushes, FS, GS, then RAX..R15 down to word 0. Context_PushCPU
// pushes them for a tick, and Context_RestoreCPU pops them.
#define ASM_PUSHED_WORDS 16

// The system call's saved registers (proc/syscall.h): the call's number and the caller's
// return address.
#define ASM_CALLREGS_RDI 16
#define ASM_CALLREGS_RCX 104

// Selectors of the kernel's descriptor table (tables.h). SYSRET takes its user code and
// data selectors from ASM_SEL_SYSRET_BASE: data at base + 8, code at base + 16.
#define ASM_SEL_KERNEL_CODE 0x08
#define ASM_SEL_KERNEL_DATA 0x10
#define ASM_SEL_SYSRET_BASE 0x1B
#define ASM_SEL_USER_DATA 0x23
#define ASM_SEL_USER_CODE 0x2B
#define ASM_SEL_TSS 0x30

// RFLAGS with only the always-one bit set: interrupts off; and with interrupts on.
#define ASM_RFLAGS_INTERRUPTS_OFF 0x2
#define ASM_RFLAGS_INTERRUPTS_ON 0x202

// The flags a program may hold: those ring 3 can change itself with POPFQ at I/O privilege
// 0 (CF, PF, AF, ZF, SF, TF, DF, OF, NT, AC, ID). Every return to ring 3 keeps only these,
// with IF set: never I/O privilege, VM, RF, VIF or VIP.
#define ASM_RFLAGS_USER_MAY_HOLD 0x244DD5
// The lower half ends at bit 47: a return address with any bit from 47 up set is not a
// program's.
#define ASM_LOW_HALF_BITS 47

// The handler stack directly below InitialKStack (kinit.h).
#define ASM_HANDLER_STACK_SIZE (32 * 1024)

// The loader's direct map of physical memory (the boot protocol's higher-half map):
// physical p is at ASM_LOADER_DIRECT_MAP + p until the kernel's own tables are loaded.
#define ASM_LOADER_DIRECT_MAP 0xffff800000000000

// clang-format off
#ifdef __ASSEMBLER__
// The registers a C++ function may change; everything else it preserves itself. Nine
// pushes: an interrupt entry that starts 8 bytes off a 16-byte boundary ends on one.
    .macro SAVE_SCRATCH
    pushq %rax
    pushq %rcx
    pushq %rdx
    pushq %rsi
    pushq %rdi
    pushq %r8
    pushq %r9
    pushq %r10
    pushq %r11
    .endm
    .macro RESTORE_SCRATCH
    popq %r11
    popq %r10
    popq %r9
    popq %r8
    popq %rdi
    popq %rsi
    popq %rdx
    popq %rcx
    popq %rax
    .endm
// The head of a frame built in ring 0 as a tick taken at `resume` would leave it: SS, RSP
// (from `rsp`), RFLAGS, CS, RIP, then FS and GS. Clobbers RDX.
    .macro PUSH_RING0_FRAME_HEAD rsp, rflags, resume
    pushq $ASM_SEL_KERNEL_DATA      // SS
    pushq \rsp                      // RSP
    pushq $\rflags                  // RFLAGS
    pushq $ASM_SEL_KERNEL_CODE      // CS
    pushq \resume                   // RIP
    movw %fs, %dx
    movzwq %dx, %rdx
    pushq %rdx                      // FS
    movw %gs, %dx
    movzwq %dx, %rdx
    pushq %rdx                      // GS
    .endm
// clang-format on
#endif
