// System calls: the SYSCALL set-up, the entry routine (syscall.S), the dispatcher and the
// nine handlers.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "proc/callNumbers.h"
#include "proc/schedTypes.h"
#include "tables.h"

// The caller's registers as the entry routine pushed them (lowest address first). This
// block sits on the calling thread's ring-0 stack, below the caller's saved RSP.
struct CallRegs {
    uint64_t rbp, rsi, rdi, r15, r14, r13, r12, r10, r9, r8, rdx, rbx, r11, rcx;
};
static_assert(sizeof(CallRegs) == 14 * 8);
static_assert(offsetof(CallRegs, rdi) == 16 && offsetof(CallRegs, r10) == 56 && offsetof(CallRegs, rcx) == 104);
static_assert(offsetof(CallRegs, rdi) == ASM_CALLREGS_RDI && offsetof(CallRegs, rcx) == ASM_CALLREGS_RCX);
static_assert(1ull << ASM_LOW_HALF_BITS == MEM_LOW_HALF_END);

// The entry routine reads the running thread's ring-0 stack top at this offset.
static_assert(offsetof(Thread, KStackTop) == ASM_THREAD_KSTACK_TOP);

typedef int64_t (*SCall_HandlerFunc)(CallRegs* args);

constexpr uint64_t SCALL_COUNT = CALL_EXIT + 1;  // numbers 0 to the last call
static_assert(SCALL_COUNT == 9);
constexpr uint32_t SCALL_MSR_EFER = 0xC0000080;
constexpr uint32_t SCALL_MSR_STAR = 0xC0000081;
constexpr uint32_t SCALL_MSR_LSTAR = 0xC0000082;
constexpr uint32_t SCALL_MSR_CSTAR = 0xC0000083;
constexpr uint32_t SCALL_MSR_FMASK = 0xC0000084;
// SYSCALL loads CS from bits 32-47 (SS is that + 8); SYSRET takes its base from bits 48-63.
constexpr uint64_t SCALL_STAR =
    static_cast<uint64_t>(TABLES_SYSRET_BASE) << 48 | static_cast<uint64_t>(TABLES_KERNEL_CODE) << 32;
static_assert(SCALL_STAR == 0x001B000800000000);
// The flags SYSCALL clears, so that none of the caller's reaches kernel code: IF; TF (a
// debug exception on the entry's first instruction, in ring 0 on the caller's RSP); DF
// (string instructions running backwards); NT (the IRETQ of a hand-over would fault in
// ring 0); AC; and the I/O privilege bits, which ring 0 never needs.
constexpr uint64_t SCALL_FMASK = 0x47700;
static_assert(SCALL_FMASK == (0x200 | 0x100 | 0x400 | 0x4000 | 0x40000 | 0x3000));
constexpr uint64_t SCALL_EFER_SCE = 1;
// Room a caller's stack must have below its RSP: what the call interface lets the kernel
// use there (the saved registers, 112 bytes, and for a call that waits, the alignment
// slot, the processor's frame, 40, and the tick's register words, 128). This kernel keeps
// all of it on the thread's ring-0 stack instead, but holds callers to the interface.
constexpr uint64_t SCALL_STACK_ROOM = 112 + 8 + 40 + 128;
constexpr uint64_t SCALL_NAME_MAX = 29;   // bytes a process name may have
constexpr uint64_t SCALL_PATH_MAX = 255;  // bytes a path may have
constexpr size_t SCALL_EXIT_LINE_SIZE = 100;

extern "C" {
extern uint64_t rsp;        // the CallRegs of the call entered last (a call that lets others run keeps its own in RBX)
extern bool TriggerSwitch;  // give up the processor before returning
extern uint64_t SCall_UserRSP;  // the caller's RSP while the entry routine saves it
}
// Each call's handler at its number, SCALL_COUNT of them (syscall.cpp checks that none is
// missing).
extern const SCall_HandlerFunc Handlers[];

void SCall_Init();
extern "C" {
void SCall_Entry();
int64_t SCall_Handler(CallRegs* args);
// True when the caller's RSP lies in the running thread's own stack, no higher than its
// top, with SCALL_STACK_ROOM bytes below it.
bool SCall_UserStackValid(uint64_t userRsp);
// The return address SYSCALL left lies outside the lower half (a SYSCALL in its last two
// bytes): some processors fault in ring 0 on a SYSRET there, on the caller's stack
// pointer. The program ends instead, with the general protection fault its next fetch
// would raise.
[[noreturn]] void SCall_EndAtBadReturn(uint64_t rip);
}

// True when every byte of [addr, addr + length) lies in one private region or one thread
// stack of proc (a length of 0: when addr does). Costs one pass over the regions and
// stacks, whatever the length.
bool SCall_BufferValid(PCB* proc, uint64_t addr, uint64_t length);

int64_t put(CallRegs* args);
int64_t ualloc(CallRegs* args);
int64_t ufree(CallRegs* args);
int64_t addThread(CallRegs* args);
int64_t sleep(CallRegs* args);
int64_t GetDesc(CallRegs* args);
int64_t get(CallRegs* args);
int64_t RemDesc(CallRegs* args);
int64_t exit(CallRegs* args);
