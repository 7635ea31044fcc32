// The trace: a fixed ring of compact records of what the scheduler and the system calls
// did (switches and why, calls with their results and lengths, sleeps and wake-ups,
// threads and processes coming and going, faults, module start-up, ticks taken during
// long work), each stamped with the time-stamp counter and the tick count. When the ring
// is full the oldest records are overwritten and counted in `dropped`.
//
// It exists only in kernels built with -DNIMB_TRACE (`make trace`, and the traced
// benchmark kernel). In every other build each hook below is an empty inline function
// and the assembly macros are empty, so the shipped kernel carries none of it.
// tools/nimbtrace.py finds TraceHeader and TraceRing by their symbols, reads them out of
// the guest's memory through QEMU and decodes the records with the layout asserted here.
//
// Every record is written with interrupts off: the hooks on the call, tick and switch
// paths run there already; the others turn them off for the write.
#pragma once

#ifdef __ASSEMBLER__
// One line each in the system call entry: the call's start (the low half of the counter
// is enough, for calls shorter than 2^32 counts), kept in R12, which the entry has saved
// in the call's record and the handler preserves (other calls may run before this one
// ends, so no global would do); and its end with the result in RAX (kept there:
// Trace_CallLeave returns it) and the record in RBX.
#ifdef NIMB_TRACE
#define TRACE_CALL_ENTER rdtsc; movl %eax, %r12d
#define TRACE_CALL_LEAVE movq %rax, %rdi; movq %rbx, %rsi; movl %r12d, %edx; call Trace_CallLeave
#else
#define TRACE_CALL_ENTER
#define TRACE_CALL_LEAVE
#endif

#else
#include <stddef.h>
#include <stdint.h>
#include "proc/schedTypes.h"

enum TraceKind : uint8_t {
    TRACE_NONE = 0,
    TRACE_SWITCH = 1,        // pid/thread: the thread coming in; value: from (pid << 32 | thread); detail: why
    TRACE_CALL = 2,          // tsc/tick: its entry; detail: number; value: result; value2: its counts
    TRACE_SLEEP = 3,         // value: ticks asked; value2: the tick it is due
    TRACE_WAKE = 4,          // value: the tick it was due
    TRACE_THREAD_START = 5,  // value: entry; detail: 3 for a ring-3 thread, 0 for a kernel one
    TRACE_THREAD_END = 6,
    TRACE_PROC_START = 7,    // detail: 3 for a user process
    TRACE_PROC_END = 8,
    TRACE_NAME = 9,          // a process's name, 16 bytes per record: value, value2; detail: part
    TRACE_FAULT = 10,        // detail: vector; value: RIP; value2: CR2
    TRACE_EXIT = 11,         // value: exit code
    TRACE_MODULE = 12,       // detail: module kind; value: image size
    TRACE_WORK_TICK = 13,    // a tick counted between pieces of long work
    TRACE_PUT_PIECE = 14,    // a long put wrote a slice and restarts for the next; value: done; value2: length
};

// Why a thread left the processor (TRACE_SWITCH's detail).
enum TraceWhy : uint8_t {
    TRACE_WHY_TICK = 0,
    TRACE_WHY_SLEEP = 1,
    TRACE_WHY_YIELD = 2,
    TRACE_WHY_EXIT = 3,
    TRACE_WHY_FAULT = 4,
};

// pid and thread of a switch from no thread (the first one).
constexpr uint32_t TRACE_NO_ID = 0xFFFFFFFF;
// TRACE_CALL's detail for a number beyond the table (the call is refused).
constexpr uint8_t TRACE_CALL_OTHER = 0xFF;
constexpr size_t TRACE_NAME_BYTES = 16;

// The thread a record is about; one word, so that a record takes it in one store.
struct TraceWho {
    uint32_t pid;
    uint32_t thread;
};

// What a record is, in one word too.
struct TraceWhat {
    TraceKind kind;
    uint8_t detail;
    uint16_t flags;
    uint32_t arg;
};

struct TraceRecord {
    uint64_t tsc;
    uint64_t tick;
    TraceWho who;
    TraceWhat what;
    uint64_t value;
    uint64_t value2;
};
// tools/nimbtrace.py reads records with this layout.
static_assert(sizeof(TraceRecord) == 48);
static_assert(offsetof(TraceRecord, tick) == 8 && offsetof(TraceRecord, who) == 16 &&
              offsetof(TraceRecord, what) == 24 && offsetof(TraceRecord, value) == 32 &&
              offsetof(TraceRecord, value2) == 40);
static_assert(offsetof(TraceWho, thread) == 4 && sizeof(TraceWho) == 8);
static_assert(offsetof(TraceWhat, detail) == 1 && offsetof(TraceWhat, flags) == 2 && offsetof(TraceWhat, arg) == 4 &&
              sizeof(TraceWhat) == 8);

constexpr uint64_t TRACE_CAPACITY = 16384;  // a power of two: the slot is a mask away
static_assert((TRACE_CAPACITY & (TRACE_CAPACITY - 1)) == 0);
constexpr char TRACE_MAGIC[8] = {'N', 'I', 'M', 'B', 'T', 'R', 'C', '1'};

// The header (initialised, in .data) and the records (in .bss) are two symbols, both
// read by tools/nimbtrace.py. Record i (counting from the first ever written) is in slot
// i % capacity; the newest is written - 1, the oldest still held max(0, written - capacity).
struct TraceLogHeader {
    char magic[8];
    uint32_t recordSize;
    uint32_t capacity;
    uint64_t written;
    uint64_t dropped;  // records overwritten by newer ones
};
static_assert(sizeof(TraceLogHeader) == 32);
static_assert(offsetof(TraceLogHeader, recordSize) == 8 && offsetof(TraceLogHeader, written) == 16 &&
              offsetof(TraceLogHeader, dropped) == 24);

// The records sit on pages of their own: under emulation a store into a page that holds
// code discards that page's translations.
struct alignas(4096) TraceRecords {
    TraceRecord slots[TRACE_CAPACITY];
};

#ifdef NIMB_TRACE
extern TraceLogHeader TraceHeader;
extern TraceRecords TraceRing;
extern "C" {
uint64_t Trace_ReadTSC();  // RDTSC (trace.S)
// regs: the call's saved registers; entryTsc: the counter's low half at its entry.
struct CallRegs;
int64_t Trace_CallLeave(int64_t result, const CallRegs* regs, uint32_t entryTsc);
}
void Trace_PutPiece(uint64_t done, uint64_t length);
void Trace_Switch(const Thread* to);
void Trace_Yield();
void Trace_Sleep(const Thread* t, uint64_t ticks);
void Trace_Wake(const Thread* t);
void Trace_ThreadStart(const Thread* t, uint64_t entry);
void Trace_ThreadEnd(const PCB* proc, PID id);
void Trace_ProcStart(const PCB* p);
void Trace_ProcEnd(const PCB* p);
void Trace_Name(const PCB* p);
void Trace_Exit(uint64_t code);
void Trace_Fault(uint64_t vector, uint64_t rip, uint64_t cr2);
void Trace_ModuleStart(uint32_t kind, uint64_t size);
void Trace_WorkTick();
#else
inline void Trace_PutPiece(uint64_t, uint64_t) {}
inline void Trace_Switch(const Thread*) {}
inline void Trace_Yield() {}
inline void Trace_Sleep(const Thread*, uint64_t) {}
inline void Trace_Wake(const Thread*) {}
inline void Trace_ThreadStart(const Thread*, uint64_t) {}
inline void Trace_ThreadEnd(const PCB*, PID) {}
inline void Trace_ProcStart(const PCB*) {}
inline void Trace_ProcEnd(const PCB*) {}
inline void Trace_Name(const PCB*) {}
inline void Trace_Exit(uint64_t) {}
inline void Trace_Fault(uint64_t, uint64_t, uint64_t) {}
inline void Trace_ModuleStart(uint32_t, uint64_t) {}
inline void Trace_WorkTick() {}
#endif
#endif
