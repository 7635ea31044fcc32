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
#include "asmDefs.h"

// Where the call record's fields sit, for the system call entry's assembly; the C++
// side asserts them against TraceRecord and TraceLogHeader below.
#define TRACE_HEADER_WRITTEN 16
#define TRACE_RECORD_BYTES 48
#define TRACE_RECORD_TICK 8
#define TRACE_RECORD_WHO 16
#define TRACE_RECORD_WHAT 24
#define TRACE_RECORD_ARG 28
#define TRACE_RECORD_VALUE 32
#define TRACE_RECORD_VALUE2 40
#define TRACE_STATE_WHO 8
#define TRACE_SLOTS 16384
#define TRACE_KIND_CALL 2

// clang-format off
#ifdef __ASSEMBLER__
// The call's record, in a handful of stores and no call, written once at its end: the
// counter's low half at its entry (calls are shorter than 2^32 counts) is kept in R12,
// which the entry has saved in the call's record and the handler preserves (other calls
// may run before this one ends, so no global would do). At the end the result is in RAX
// (and stays there), the call's saved registers at RBX; RCX and RDX are free. The record
// holds the counter at the end and the low half at the entry; tools/nimbtrace.py takes
// the length and the entry from the two.
    .macro TRACE_CALL_RECORD
    movq TraceHeader+TRACE_HEADER_WRITTEN(%rip), %rcx
    incq TraceHeader+TRACE_HEADER_WRITTEN(%rip)
    andl $(TRACE_SLOTS - 1), %ecx
    imull $TRACE_RECORD_BYTES, %ecx, %ecx
    movq %rax, TraceRing+TRACE_RECORD_VALUE(%rcx)
    rdtsc
    movl %eax, TraceRing(%rcx)
    movl %edx, TraceRing+4(%rcx)
    movl $TRACE_KIND_CALL, TraceRing+TRACE_RECORD_WHAT(%rcx)
    movl %r12d, TraceRing+TRACE_RECORD_ARG(%rcx)
    movq TickCount(%rip), %rdx
    movq %rdx, TraceRing+TRACE_RECORD_TICK(%rcx)
    movq TraceNow+TRACE_STATE_WHO(%rip), %rdx
    movq %rdx, TraceRing+TRACE_RECORD_WHO(%rcx)
    movq ASM_CALLREGS_RDI(%rbx), %rdx
    movq %rdx, TraceRing+TRACE_RECORD_VALUE2(%rcx)
    movq TraceRing+TRACE_RECORD_VALUE(%rcx), %rax
    .endm
#ifdef NIMB_TRACE
#define TRACE_CALL_ENTER rdtsc; movl %eax, %r12d
#define TRACE_CALL_LEAVE TRACE_CALL_RECORD
#else
#define TRACE_CALL_ENTER
#define TRACE_CALL_LEAVE
#endif

// clang-format on
#else
#include <stddef.h>
#include <stdint.h>
#include "proc/schedTypes.h"

enum TraceKind : uint8_t {
    TRACE_NONE = 0,
    TRACE_SWITCH = 1,  // who: the thread coming in; value: the one before (a who word); detail: why
    TRACE_CALL = 2,    // tsc/tick: its end; arg: the counter's low half at its entry; value: result; value2: number
    TRACE_SLEEP = 3,   // value: ticks asked; value2: the tick it is due
    TRACE_WAKE = 4,    // value: the tick it was due
    TRACE_THREAD_START = 5,  // value: entry; detail: 3 for a ring-3 thread, 0 for a kernel one
    TRACE_THREAD_END = 6,
    TRACE_PROC_START = 7,  // detail: 3 for a user process
    TRACE_PROC_END = 8,
    TRACE_NAME = 9,        // a process's name, 16 bytes per record: value, value2; detail: part
    TRACE_FAULT = 10,      // detail: vector; value: RIP; value2: CR2
    TRACE_EXIT = 11,       // value: exit code
    TRACE_MODULE = 12,     // detail: module kind; value: image size
    TRACE_WORK_TICK = 13,  // a tick counted between pieces of long work
    TRACE_PUT_PIECE = 14,  // a long put wrote a slice and restarts for the next; value: done; value2: length
};
static_assert(TRACE_CALL == TRACE_KIND_CALL);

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
constexpr size_t TRACE_NAME_BYTES = 16;

// The thread a record is about, one word: pid in the low half, thread in the high half.
// What a record is, one word too: kind in the low byte, detail in the next, arg in the
// high half. Words, so that the hot hooks store each in one move.
constexpr uint64_t Trace_Who(uint32_t pid, uint32_t thread) {
    return pid | static_cast<uint64_t>(thread) << 32;
}
constexpr uint64_t Trace_What(TraceKind kind, uint8_t detail = 0, uint32_t arg = 0) {
    return kind | static_cast<uint64_t>(detail) << 8 | static_cast<uint64_t>(arg) << 32;
}
constexpr uint64_t TRACE_NO_WHO = Trace_Who(TRACE_NO_ID, TRACE_NO_ID);

// A switch record leaves value2 as it was; a call's is written by the system call entry
// (TRACE_CALL_RECORD above).
struct TraceRecord {
    uint64_t tsc;
    uint64_t tick;
    uint64_t who;   // Trace_Who
    uint64_t what;  // Trace_What
    uint64_t value;
    uint64_t value2;
};
// tools/nimbtrace.py reads records with this layout.
static_assert(sizeof(TraceRecord) == TRACE_RECORD_BYTES);
static_assert(offsetof(TraceRecord, tick) == TRACE_RECORD_TICK && offsetof(TraceRecord, who) == TRACE_RECORD_WHO &&
              offsetof(TraceRecord, what) == TRACE_RECORD_WHAT && TRACE_RECORD_ARG == TRACE_RECORD_WHAT + 4 &&
              offsetof(TraceRecord, value) == TRACE_RECORD_VALUE &&
              offsetof(TraceRecord, value2) == TRACE_RECORD_VALUE2);

constexpr uint64_t TRACE_CAPACITY = TRACE_SLOTS;  // a power of two: the slot is a mask away
static_assert((TRACE_CAPACITY & (TRACE_CAPACITY - 1)) == 0);
constexpr char TRACE_MAGIC[8] = {'N', 'I', 'M', 'B', 'T', 'R', 'C', '2'};

// The header (initialised, in .data) and the records (in .bss) are two symbols, both
// read by tools/nimbtrace.py. Record i (counting from the first ever written) is in slot
// i % capacity; the newest is written - 1, the oldest still held max(0, written - capacity):
// the records before it, as many as written - capacity, were overwritten by newer ones.
struct TraceLogHeader {
    char magic[8];
    uint32_t recordSize;
    uint32_t capacity;
    uint64_t written;
};
static_assert(sizeof(TraceLogHeader) == 24);
static_assert(offsetof(TraceLogHeader, recordSize) == 8 && offsetof(TraceLogHeader, written) == TRACE_HEADER_WRITTEN);

// The records sit on pages of their own: under emulation a store into a page that holds
// code discards that page's translations.
struct alignas(4096) TraceRecords {
    TraceRecord slots[TRACE_CAPACITY];
};

// What the hooks on the switch and call paths keep between records: the thread the last
// switch brought in, or none once it decided to leave; who it is (every record not about
// another thread is about it); and the next switch record's what, with why it leaves: set
// where it decides to, a tick when nothing was.
struct TraceState {
    const Thread* running;
    uint64_t runningWho;
    uint64_t leaving;
};
static_assert(offsetof(TraceState, runningWho) == TRACE_STATE_WHO);
constexpr uint64_t TRACE_LEAVE_AT_TICK = Trace_What(TRACE_SWITCH, TRACE_WHY_TICK);

#ifdef NIMB_TRACE
extern TraceLogHeader TraceHeader;
extern TraceRecords TraceRing;
extern TraceState TraceNow;
extern uint64_t TickCount;

#ifdef NIMB_HOST_TEST
uint64_t Trace_ReadTSC();  // the test's own counter
#else
// The time-stamp counter, read in place: on the switch path a call would cost more than
// the read.
[[gnu::always_inline]] inline uint64_t Trace_ReadTSC() {
    return __builtin_ia32_rdtsc();
}
#endif

// The next slot; interrupts must be off.
[[gnu::always_inline]] inline TraceRecord* Trace_Take() {
    return &TraceRing.slots[TraceHeader.written++ & (TRACE_CAPACITY - 1)];
}

// Every time the tick or a call gives the processor to a thread: nothing when the same
// thread goes on and it did not decide to leave (one compare), else a record of the
// switch, written in place. Its process is never missing: the switch loads its space.
[[gnu::always_inline]] inline void Trace_Switch(const Thread* to) {
    if (__builtin_expect(to == TraceNow.running, 1)) return;
    TraceRecord* r = Trace_Take();
    uint64_t who = Trace_Who(to->proc->pid, to->ID);
    r->tsc = Trace_ReadTSC();
    r->tick = TickCount;
    r->who = who;
    r->what = TraceNow.leaving;
    r->value = TraceNow.runningWho;
    TraceNow = {to, who, TRACE_LEAVE_AT_TICK};
}

// The running thread decided to leave: the next switch records why, even if the same
// thread goes on.
[[gnu::always_inline]] inline void Trace_LeaveFor(TraceWhy why) {
    TraceNow.running = nullptr;
    TraceNow.leaving = Trace_What(TRACE_SWITCH, why);
}

[[gnu::always_inline]] inline void Trace_Yield() {
    Trace_LeaveFor(TRACE_WHY_YIELD);
}

void Trace_PutPiece(uint64_t done, uint64_t length);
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
