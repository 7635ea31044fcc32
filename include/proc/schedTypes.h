// Process and thread records, their private regions, states and priorities.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "asmDefs.h"
#include "cpu.h"
#include "mem/defs.h"

enum ThreadState : uint32_t {
    RUNNING = 0,  // in the run queue of its priority
    WAITING = 1,
    BLOCKED = 2,
    SLEEPING = 3,  // in the waiting queue
};

enum Priority : uint32_t {
    HIGH = 0,
    NORMAL = 1,
    LOW = 2,
};

// A thread's stack. In the live record of a switched-out thread, base holds its RBP.
struct Stack {
    uint64_t rsp;   // address of the saved register frame
    uint64_t size;  // requested size in bytes
    uint64_t base;  // lowest address of the usable stack (at creation)
};
static_assert(sizeof(Stack) == 24);
static_assert(offsetof(Stack, rsp) == 0 && offsetof(Stack, base) == 16);

struct PCB;
struct Array;
struct Mem_Space;

struct __attribute__((packed)) Thread {
    ThreadState state;
    Priority priority;
    Stack stack;
    uint16_t QueueIdx;  // slot in the queue that holds the thread
    PID ID;
    uint64_t WakeUpTick;  // tick at which a sleeper becomes runnable
    uint16_t DataReg;     // loaded into DS and ES on resume
    PCB* proc;
    // Top of the ring-0 stack of a user thread, 0 for a kernel thread. The processor
    // leaves this thread's ring-3 interrupt frames there, so no other thread's saved
    // context shares its place. It is the TSS's RSP0 while the thread runs.
    uint64_t KStackTop;
    Thread* nextDead;  // the ended threads of a killed process, until they are reaped
    // A long put is done in slices, the call restarting itself between them: how far it
    // got, and in which buffer.
    uint64_t PutDone;
    uint64_t PutBuffer;
    // The block of its process that the thread is making or freeing in pieces, 0 when
    // none: if the process is killed meanwhile, the block goes with its regions.
    uint64_t WorkBlock;
    // When it last went to sleep, counted in sleeps: of sleepers due in the same tick,
    // the later one wakes first.
    uint64_t SleepOrder;
    // The thread's x87 registers while another thread has the processor; clean at first.
    Cpu_X87State X87;
};
// The timer and system call entries (sched.S, syscall.S) read these fields at the offsets
// asmDefs.h gives.
static_assert(offsetof(Thread, stack) + offsetof(Stack, rsp) == ASM_THREAD_STACK_RSP);
static_assert(offsetof(Thread, stack) + offsetof(Stack, base) == ASM_THREAD_STACK_BASE);
static_assert(offsetof(Thread, KStackTop) == ASM_THREAD_KSTACK_TOP);
static_assert(offsetof(Thread, stack) == 8);
static_assert(offsetof(Thread, QueueIdx) == 32);
static_assert(offsetof(Thread, proc) == 48);
static_assert(offsetof(Thread, KStackTop) == 56);
static_assert(offsetof(Thread, X87) == 104);
static_assert(sizeof(Thread) == 104 + sizeof(Cpu_X87State));

// One private region of a process: phys (physically consecutive) at virt, in its own tables.
struct ProcAlloc {
    uint64_t phys;
    uint64_t virt;
    uint64_t size;
};
static_assert(sizeof(ProcAlloc) == 24);

constexpr size_t SCHED_NAME_SIZE = 30;

struct __attribute__((packed)) PCB {
    char name[SCHED_NAME_SIZE];  // NUL-terminated, at most 29 characters
    PID pid;
    bool P3;             // user process: its regions are mapped user-accessible
    Array* allocs;       // ProcAlloc; entry 0 is the region given at creation
    Array* threads;      // Thread snapshots, taken once each initial frame was built
    Mem_Space* space;    // the process's lower half; the kernel's for the kernel process
    Thread* dead;        // live records of its ended threads, kept until none is current
    PCB* nextDead;       // killed processes waiting to be reaped
    uint64_t PagesHeld;  // pages its ualloc blocks and added threads take, for its limit
};
static_assert(offsetof(PCB, pid) == 30);
static_assert(offsetof(PCB, P3) == 34);
static_assert(offsetof(PCB, allocs) == 35);
static_assert(sizeof(PCB) == 83);
