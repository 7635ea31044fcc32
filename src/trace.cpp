// The trace ring and its hooks (see trace.h). Built only into kernels compiled with
// -DNIMB_TRACE; in every other kernel this file is empty.
#include "trace.h"
#ifdef NIMB_TRACE
#include "cpu.h"
#include "proc/sched.h"
#include "proc/syscall.h"
#include "utils.h"

TraceLogHeader TraceHeader = {
    {TRACE_MAGIC[0], TRACE_MAGIC[1], TRACE_MAGIC[2], TRACE_MAGIC[3], TRACE_MAGIC[4], TRACE_MAGIC[5], TRACE_MAGIC[6],
     TRACE_MAGIC[7]},
    sizeof(TraceRecord), TRACE_CAPACITY, 0, 0};
TraceRecords TraceRing;
extern "C" {
}

namespace {

// The thread the last switch brought in: every record not about another thread is about
// this one.
TraceWho Running = {TRACE_NO_ID, TRACE_NO_ID};

// Why the running thread is about to leave, set where it decides to (sleep, exit, fault,
// a yield); a switch of any other thread, or with nothing set, is the tick's.
struct PendingLeave {
    bool set;
    TraceWho who;
    TraceWhy why;
};
PendingLeave Pending;
// A thread that exits or faults gives back what its process held a piece at a time, and
// the ticks between the pieces may switch it out and back: it leaves for good, for the
// reason kept here, only once its process is gone.
PendingLeave Dying;

bool operator==(const TraceWho& a, const TraceWho& b) {
    return a.pid == b.pid && a.thread == b.thread;
}

// The next slot, stamped with the time and the running thread; the rest is the caller's
// to fill. Interrupts must be off. Inlined: the call and switch paths take it every time.
[[gnu::always_inline]] inline TraceRecord* Take(TraceKind kind, uint64_t tsc, uint8_t detail = 0) {
    uint64_t n = TraceHeader.written++;
    TraceHeader.dropped += n >= TRACE_CAPACITY;
    TraceRecord* r = &TraceRing.slots[n & (TRACE_CAPACITY - 1)];
    r->tsc = tsc;
    r->tick = TickCount;
    r->who = Running;
    r->what = {kind, detail, 0, 0};
    return r;
}

// For the records off the hot paths: both values cleared.
TraceRecord* TakeCleared(TraceKind kind) {
    TraceRecord* r = Take(kind, Trace_ReadTSC());
    r->value = 0;
    r->value2 = 0;
    return r;
}

uint32_t PidOf(const PCB* p) {
    return p != nullptr ? p->pid : TRACE_NO_ID;
}

TraceWho WhoIs(const Thread* t) {
    return {PidOf(t->proc), t->ID};
}

TraceRecord* TakeAbout(TraceKind kind, const Thread* t) {
    TraceRecord* r = TakeCleared(kind);
    r->who = WhoIs(t);
    return r;
}

TraceRecord* TakeAboutProc(TraceKind kind, const PCB* p) {
    TraceRecord* r = TakeCleared(kind);
    r->who = {PidOf(p), TRACE_NO_ID};
    return r;
}

void LeaveFor(TraceWhy why, TraceWho who) {
    Pending = {true, who, why};
}

uint8_t RingOf(bool P3) {
    return P3 ? 3 : 0;
}

}  // namespace

extern "C" int64_t Trace_CallLeave(int64_t result, const CallRegs* regs, uint32_t entryTsc) {
    uint64_t now = Trace_ReadTSC();
    uint32_t counts = static_cast<uint32_t>(now) - entryTsc;
    uint64_t number = regs->rdi;
    uint8_t detail = number < TRACE_CALL_OTHER ? static_cast<uint8_t>(number) : TRACE_CALL_OTHER;
    TraceRecord* r = Take(TRACE_CALL, now - counts, detail);
    r->value = static_cast<uint64_t>(result);
    r->value2 = counts;
    return result;
}

void Trace_PutPiece(uint64_t done, uint64_t length) {
    TraceRecord* r = TakeCleared(TRACE_PUT_PIECE);
    r->value = done;
    r->value2 = length;
}

void Trace_Switch(const Thread* to) {
    TraceWho who = WhoIs(to);
    TraceWhy why = Pending.set && Pending.who == Running ? Pending.why : TRACE_WHY_TICK;
    Pending.set = false;
    if (why == TRACE_WHY_TICK && who == Running) return;  // the same thread goes on
    TraceRecord* r = Take(TRACE_SWITCH, Trace_ReadTSC(), why);
    r->who = who;
    r->value = static_cast<uint64_t>(Running.pid) << 32 | Running.thread;
    r->value2 = 0;
    Running = who;
}

void Trace_Yield() {
    LeaveFor(TRACE_WHY_YIELD, Running);
}

void Trace_Sleep(const Thread* t, uint64_t ticks) {
    TraceRecord* r = TakeAbout(TRACE_SLEEP, t);
    r->value = ticks;
    r->value2 = t->WakeUpTick;
    LeaveFor(TRACE_WHY_SLEEP, r->who);
}

void Trace_Wake(const Thread* t) {
    TakeAbout(TRACE_WAKE, t)->value = t->WakeUpTick;
}

void Trace_ThreadStart(const Thread* t, uint64_t entry) {
    Cpu_InterruptsOff guard;
    TraceRecord* r = TakeAbout(TRACE_THREAD_START, t);
    r->value = entry;
    r->what.detail = RingOf(t->KStackTop != 0);
}

void Trace_ThreadEnd(const PCB* proc, PID id) {
    Cpu_InterruptsOff guard;
    TakeCleared(TRACE_THREAD_END)->who = {PidOf(proc), id};
}

void Trace_Name(const PCB* p) {
    Cpu_InterruptsOff guard;
    for (size_t part = 0; part * TRACE_NAME_BYTES < SCHED_NAME_SIZE; part++) {
        const char* from = p->name + part * TRACE_NAME_BYTES;
        if (part != 0 && from[0] == 0) return;  // a short name takes one record
        TraceRecord* r = TakeAboutProc(TRACE_NAME, p);
        r->what.detail = static_cast<uint8_t>(part);
        size_t bytes = SCHED_NAME_SIZE - part * TRACE_NAME_BYTES;
        memcpy(&r->value, from, bytes < TRACE_NAME_BYTES ? bytes : TRACE_NAME_BYTES);
    }
}

void Trace_ProcStart(const PCB* p) {
    Cpu_InterruptsOff guard;
    TakeAboutProc(TRACE_PROC_START, p)->what.detail = RingOf(p->P3);
    Trace_Name(p);
}

void Trace_ProcEnd(const PCB* p) {
    Cpu_InterruptsOff guard;
    TakeAboutProc(TRACE_PROC_END, p);
    if (Dying.set && Dying.who == Running && Running.pid == PidOf(p)) LeaveFor(Dying.why, Running);
    Dying.set = false;
}

void Trace_Exit(uint64_t code) {
    TakeCleared(TRACE_EXIT)->value = code;
    Dying = {true, Running, TRACE_WHY_EXIT};
}

void Trace_Fault(uint64_t vector, uint64_t rip, uint64_t cr2) {
    TraceRecord* r = TakeCleared(TRACE_FAULT);
    r->what.detail = static_cast<uint8_t>(vector);
    r->value = rip;
    r->value2 = cr2;
    Dying = {true, Running, TRACE_WHY_FAULT};
}

void Trace_ModuleStart(uint32_t kind, uint64_t size) {
    Cpu_InterruptsOff guard;
    TraceRecord* r = TakeCleared(TRACE_MODULE);
    r->what.detail = static_cast<uint8_t>(kind);
    r->value = size;
}

void Trace_WorkTick() {
    TakeCleared(TRACE_WORK_TICK);
}
#endif
