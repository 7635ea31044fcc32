// The trace ring and its hooks (see trace.h). Built only into kernels compiled with
// -DNIMB_TRACE; in every other kernel this file is empty.
#include "trace.h"
#ifdef NIMB_TRACE
#include "cpu.h"
#include "proc/sched.h"
#include "utils.h"

TraceLogHeader TraceHeader = {{TRACE_MAGIC[0], TRACE_MAGIC[1], TRACE_MAGIC[2], TRACE_MAGIC[3], TRACE_MAGIC[4],
                               TRACE_MAGIC[5], TRACE_MAGIC[6], TRACE_MAGIC[7]},
                              sizeof(TraceRecord),
                              TRACE_CAPACITY,
                              0};
TraceRecords TraceRing;
TraceState TraceNow = {nullptr, TRACE_NO_WHO, TRACE_LEAVE_AT_TICK};

namespace {

// A thread that exits or faults gives back what its process held a piece at a time, and
// the ticks between the pieces may switch it out and back: it leaves for good, for the
// reason kept here, only once its process is gone.
struct DyingThread {
    bool set;
    uint64_t who;
    TraceWhy why;
};
DyingThread Dying;

// For the records off the hot paths: stamped with the time and the running thread, both
// values cleared. Interrupts must be off.
TraceRecord* TakeCleared(TraceKind kind, uint8_t detail = 0) {
    TraceRecord* r = Trace_Take();
    r->tsc = Trace_ReadTSC();
    r->tick = TickCount;
    r->who = TraceNow.runningWho;
    r->what = Trace_What(kind, detail);
    r->value = 0;
    r->value2 = 0;
    return r;
}

uint32_t PidOf(const PCB* p) {
    return p != nullptr ? p->pid : TRACE_NO_ID;
}

uint64_t WhoIs(const Thread* t) {
    return Trace_Who(PidOf(t->proc), t->ID);
}

TraceRecord* TakeAbout(TraceKind kind, const Thread* t, uint8_t detail = 0) {
    TraceRecord* r = TakeCleared(kind, detail);
    r->who = WhoIs(t);
    return r;
}

TraceRecord* TakeAboutProc(TraceKind kind, const PCB* p, uint8_t detail = 0) {
    TraceRecord* r = TakeCleared(kind, detail);
    r->who = Trace_Who(PidOf(p), TRACE_NO_ID);
    return r;
}

uint8_t RingOf(bool P3) {
    return P3 ? 3 : 0;
}

}  // namespace

void Trace_PutPiece(uint64_t done, uint64_t length) {
    TraceRecord* r = TakeCleared(TRACE_PUT_PIECE);
    r->value = done;
    r->value2 = length;
}

// Only the running thread's own sleep is why it leaves.
void Trace_Sleep(const Thread* t, uint64_t ticks) {
    TraceRecord* r = TakeAbout(TRACE_SLEEP, t);
    r->value = ticks;
    r->value2 = t->WakeUpTick;
    if (r->who == TraceNow.runningWho) Trace_LeaveFor(TRACE_WHY_SLEEP);
}

void Trace_Wake(const Thread* t) {
    TakeAbout(TRACE_WAKE, t)->value = t->WakeUpTick;
}

void Trace_ThreadStart(const Thread* t, uint64_t entry) {
    Cpu_InterruptsOff guard;
    TakeAbout(TRACE_THREAD_START, t, RingOf(t->KStackTop != 0))->value = entry;
}

void Trace_ThreadEnd(const PCB* proc, PID id) {
    Cpu_InterruptsOff guard;
    TakeCleared(TRACE_THREAD_END)->who = Trace_Who(PidOf(proc), id);
}

void Trace_Name(const PCB* p) {
    Cpu_InterruptsOff guard;
    for (size_t part = 0; part * TRACE_NAME_BYTES < SCHED_NAME_SIZE; part++) {
        const char* from = p->name + part * TRACE_NAME_BYTES;
        if (part != 0 && from[0] == 0) return;  // a short name takes one record
        TraceRecord* r = TakeAboutProc(TRACE_NAME, p, static_cast<uint8_t>(part));
        size_t bytes = SCHED_NAME_SIZE - part * TRACE_NAME_BYTES;
        memcpy(&r->value, from, bytes < TRACE_NAME_BYTES ? bytes : TRACE_NAME_BYTES);
    }
}

void Trace_ProcStart(const PCB* p) {
    Cpu_InterruptsOff guard;
    TakeAboutProc(TRACE_PROC_START, p, RingOf(p->P3));
    Trace_Name(p);
}

void Trace_ProcEnd(const PCB* p) {
    Cpu_InterruptsOff guard;
    TakeAboutProc(TRACE_PROC_END, p);
    uint64_t running = TraceNow.runningWho;
    if (Dying.set && Dying.who == running && static_cast<uint32_t>(running) == PidOf(p)) Trace_LeaveFor(Dying.why);
    Dying.set = false;
}

void Trace_Exit(uint64_t code) {
    TakeCleared(TRACE_EXIT)->value = code;
    Dying = {true, TraceNow.runningWho, TRACE_WHY_EXIT};
}

void Trace_Fault(uint64_t vector, uint64_t rip, uint64_t cr2) {
    TraceRecord* r = TakeCleared(TRACE_FAULT, static_cast<uint8_t>(vector));
    r->value = rip;
    r->value2 = cr2;
    Dying = {true, TraceNow.runningWho, TRACE_WHY_FAULT};
}

void Trace_ModuleStart(uint32_t kind, uint64_t size) {
    Cpu_InterruptsOff guard;
    TraceRecord* r = TakeCleared(TRACE_MODULE, static_cast<uint8_t>(kind));
    r->value = size;
}

void Trace_WorkTick() {
    TakeCleared(TRACE_WORK_TICK);
}
#endif
