// The scheduler: processes and threads, and the timer tick with the context switch (its
// register-level half is in sched.S). The run and waiting queues are in queues.h.
#pragma once
#include <stdint.h>
#include "proc/queues.h"
#include "proc/schedTypes.h"
#include "tables.h"

constexpr size_t SCHED_MAX_PROCS = 2048;
constexpr size_t SCHED_MAX_THREADS = 2048;                     // per process
constexpr size_t SCHED_MAX_ALLOCS = 16384;                     // private regions per process
constexpr uint64_t SCHED_FRAME_WORDS = 21;                     // R15..RAX, GS, FS, RIP, CS, RFLAGS, RSP, SS
constexpr uint64_t SCHED_PUSHED_BYTES = ASM_PUSHED_WORDS * 8;  // the part below the processor's frame
static_assert(SCHED_FRAME_WORDS == ASM_PUSHED_WORDS + 5);
// Smallest stack a thread may ask for: its initial frame (168 bytes), the registers a
// system call saves (112) and the frame a tick leaves below them (168), rounded up.
constexpr uint64_t SCHED_MIN_STACK_SIZE = 512;
// Largest stack: keeps a kernel thread's doubled block size far from overflowing.
constexpr uint64_t SCHED_MAX_STACK_SIZE = 0x40000000;
// The unmapped page below every user stack: a thread that runs past its stack faults there.
constexpr uint64_t SCHED_STACK_GUARD_BYTES = 0x1000;
// Ring-0 stack of each user thread: holds the frames of its ring-3 interrupts and the
// fault report, which runs on the stack the exception arrived on.
constexpr uint64_t SCHED_RING0_STACK_SIZE = 0x4000;
constexpr PID SCHED_NO_PID = 0xFFFFFFFF;  // what a failed process creation returns
// What one process may take, so that no process can starve the kernel or the others:
// threads (1024, its first included; the queues hold every program at its limit), and
// pages for its blocks and added threads (half of all memory, and never the last
// sixteenth, which stays for the kernel and the others).
constexpr size_t SCHED_PROC_MAX_THREADS = 1024;
constexpr uint64_t SCHED_PROC_PAGE_SHARE_DIVISOR = 2;
constexpr uint64_t SCHED_FREE_PAGES_KEPT_DIVISOR = 16;

constexpr uint64_t SCHED_KERNEL_RFLAGS = 0x202;  // interrupts enabled
static_assert(SCHED_KERNEL_RFLAGS == ASM_RFLAGS_INTERRUPTS_ON);
constexpr uint64_t SCHED_USER_RFLAGS = 0x202;  // interrupts enabled, I/O privilege 0: no port, no CLI
static_assert((SCHED_USER_RFLAGS & ~(ASM_RFLAGS_USER_MAY_HOLD | ASM_RFLAGS_INTERRUPTS_ON)) == 0);

extern PID pid;  // the next process identifier
extern PID tid;  // the next thread identifier
extern Thread* currThread;
extern Array* procs;   // whole PCB copies
extern PCB* prevProc;  // process of the thread the tick interrupted

// The register save area of the timer tick (sched.S fills it).
extern "C" {
extern uint64_t Reg_RAX, Reg_RBX, Reg_RCX, Reg_RDX, Reg_RSI, Reg_RDI, Reg_R8, Reg_R9, Reg_R10, Reg_R11, Reg_R12,
    Reg_R13, Reg_R14, Reg_R15, Reg_RSP, Reg_RBP, Reg_FS, Reg_GS;
extern uint16_t Reg_Data;
}

void Sched_Init();
// Returns SCHED_NO_PID, with nothing created, when memory, the process list or the
// queues' room for threads is exhausted.
PID Sched_CreateProc(const char* name, uint64_t StackSize, uint64_t phys, uint64_t virt, uint64_t size, uint64_t entry,
                     bool P3);
// Returns null, with nothing queued, when the stack size is out of range, a user thread's
// entry lies outside the lower half, or memory, the thread list or the queues' room for
// threads (SCHED_QUEUE_SIZE in all) is exhausted. Callers run with interrupts disabled.
Thread* Sched_CreateThread(PCB* p, uint64_t StackSize, uint64_t entry, bool P3);
// The same on a stack block the caller made (Sched_StackBlockBytes bytes; for a user
// thread in p's context, its guard page unmapped). On failure the block stays the caller's.
Thread* Sched_CreateThreadOn(PCB* p, uint64_t StackSize, uint64_t entry, bool P3, void* block);
// Bytes of a thread's stack block, and the block that holds a stack as created.
uint64_t Sched_StackBlockBytes(uint64_t StackSize, bool P3);
uint64_t Sched_StackBlock(const Stack& stack, bool P3);
PCB* Sched_PCBFromPID(PID pid);
void Sched_PushStack(Stack* s, uint64_t val);
bool Sched_IsMemMapped(PCB* proc, uint64_t addr);
// A process's memory, one span at a time: its private regions in list order, then its
// threads' stacks (from the snapshots, which keep each stack's base and size as created),
// each as the whole 4 KiB pages that cover it. Empty regions are passed over. Start with
// {proc, 0}; the lists must not change during the walk.
struct Sched_Span {
    uint64_t first;  // first byte
    uint64_t last;   // last byte (inclusive, so a span at the top cannot wrap)
};
struct Sched_RegionWalk {
    const PCB* proc;
    size_t next;
};
bool Sched_NextRegion(Sched_RegionWalk* walk, Sched_Span* span);
// The snapshot of thread id in proc's thread list, and its place there; null if none.
Thread* Sched_SnapshotOf(const PCB* proc, PID id, size_t* index = nullptr);
// Whether p may take `pages` more pages (its share, and what must stay free).
bool Sched_MayTakePages(const PCB* p, uint64_t pages);
// Pages a thread with a stack of StackSize bytes is charged: its stack block, ring-0 stack,
// and one page for its record and snapshot.
uint64_t Sched_ThreadPages(uint64_t StackSize);

// The timer tick's steps between the register save and the resume (called from sched.S).
extern "C" {
// Counts the tick, wakes due sleepers and records where the current thread's frame goes;
// false when there is no current thread, so nothing is to be saved.
bool Sched_TickSave();
// Selects the next thread, switches mappings and RSP0, acknowledges the interrupt; returns
// the thread to resume. Idles when nothing is runnable.
Thread* Sched_TickSwitch();
[[noreturn]] void Sched_Unreachable();
// A system call gives up the processor: the next runnable thread becomes current, as at a
// tick but without counting one; the caller saved the current thread's frame.
Thread* Sched_HandOver();
// Leaves the current stack and resumes t from its saved frame (sched.S).
[[noreturn]] void Sched_Resume(Thread* t);
}
// The current thread can never run again (its process was ended): switch to the next
// (sched.S). Interrupts must be off.
extern "C" [[noreturn]] void Sched_ResumeNext();
// A kernel thread gives the processor to the next runnable thread now, without waiting
// for a tick, and returns when its turn comes again (sched.S). Called with interrupts
// off; returns with them on.
extern "C" void Sched_Yield();
// Long work with interrupts off (clearing, mapping or freeing many pages) calls this
// between pieces: a tick that came meanwhile is counted (and sleepers woken) without a
// switch, so no tick is lost and interrupts stay off only for a piece at a time.
void Sched_ServiceTicks();
// Long work of the memory manager (clearing, mapping, unmapping or sorting many pages)
// calls this between pieces; a tick that came meanwhile is counted.
void Mem_BetweenPieces();
extern "C" {
extern bool Sched_CountTicksOnly;  // the tick only counts: long work is under way
void Sched_CountTick();
}
// Gives back what ended threads and processes held, once none of them is current.
void Sched_Reap();
// Loads the entering process's address space; a kernel thread keeps the one that is in.
void Sched_SwitchAddressSpace(PCB* from, PCB* to);
// Gives back a thread stack block (user stacks live in their process's space).
void Sched_FreeStack(PCB* p, uint64_t block, bool P3);
// For the fault report: the running thread's record, 0 when there is none.
uint64_t Sched_CurrentThreadAddr();

// Register-level routines (sched.S).
extern "C" {
void Tables_TimerISR();
void Context_SaveCPU();
void Context_PushCPU();
[[noreturn]] void Context_RestoreCPU();
}
