// The trace ring and its hooks (see trace.h). Built only into kernels compiled with
// -DNIMB_TRACE; in every other kernel this file is empty.
#include "trace.h"
#ifdef NIMB_TRACE
#include "cpu.h"
#include "proc/sched.h"
#include "proc/syscall.h"
#include "utils.h"

// Zero until the first record: the whole ring stays in .bss, and the reader knows a ring
// that has never been written by its missing magic.
TraceLog TraceRing;

namespace {

// The thread the last switch brought in: every record not about another thread is about
// this one.
uint32_t RunningPid = TRACE_NO_ID;
uint32_t RunningThread = TRACE_NO_ID;

// Why the running thread is about to leave, set where it decides to (sleep, exit, fault,
// a yield); a switch of any other thread, or with nothing set, is the tick's.
struct PendingLeave {
    bool set;
    uint32_t pid;
    uint32_t thread;
    TraceWhy why;
};
PendingLeave Pending;

uint64_t CallEntryTsc;
uint64_t CallEntryTick;

void StartRing() {
    memcpy(TraceRing.header.magic, TRACE_MAGIC, sizeof(TRACE_MAGIC));
    TraceRing.header.recordSize = sizeof(TraceRecord);
    TraceRing.header.capacity = TRACE_CAPACITY;
}

// The next slot, filled with the time and the running thread. Interrupts must be off.
TraceRecord* Take(TraceKind kind) {
    TraceLogHeader& header = TraceRing.header;
    if (header.capacity == 0) StartRing();
    uint64_t n = header.written++;
    if (n >= TRACE_CAPACITY) header.dropped++;
    TraceRecord* r = &TraceRing.records[n & (TRACE_CAPACITY - 1)];
    r->tsc = Trace_ReadTSC();
    r->tick = TickCount;
    r->kind = kind;
    r->detail = 0;
    r->flags = 0;
    r->pid = RunningPid;
    r->thread = RunningThread;
    r->arg = 0;
    r->value = 0;
    r->value2 = 0;
    return r;
}

uint32_t PidOf(const PCB* p) {
    return p != nullptr ? p->pid : TRACE_NO_ID;
}

TraceRecord* TakeAbout(TraceKind kind, const Thread* t) {
    TraceRecord* r = Take(kind);
    r->pid = PidOf(t->proc);
    r->thread = t->ID;
    return r;
}

void LeaveFor(TraceWhy why, uint32_t pid, uint32_t thread) {
    Pending = {true, pid, thread, why};
}

uint8_t RingOf(bool P3) {
    return P3 ? 3 : 0;
}

}  // namespace

extern "C" void Trace_CallEnter() {
    CallEntryTsc = Trace_ReadTSC();
    CallEntryTick = TickCount;
}

extern "C" int64_t Trace_CallLeave(int64_t result) {
    uint64_t number = reinterpret_cast<const CallRegs*>(rsp)->rdi;
    TraceRecord* r = Take(TRACE_CALL);
    r->value2 = r->tsc - CallEntryTsc;
    r->arg = static_cast<uint32_t>(r->tick - CallEntryTick);
    r->tsc = CallEntryTsc;
    r->tick = CallEntryTick;
    r->detail = number < TRACE_CALL_OTHER ? static_cast<uint8_t>(number) : TRACE_CALL_OTHER;
    r->value = static_cast<uint64_t>(result);
    if (currThread != nullptr && currThread->PutDone != 0) r->flags = TRACE_FLAG_PIECE;
    return result;
}

void Trace_Switch(const Thread* to) {
    uint32_t pid = PidOf(to->proc);
    bool decided = Pending.set && Pending.pid == RunningPid && Pending.thread == RunningThread;
    TraceWhy why = decided ? Pending.why : TRACE_WHY_TICK;
    Pending.set = false;
    if (why == TRACE_WHY_TICK && pid == RunningPid && to->ID == RunningThread) return;  // it goes on
    TraceRecord* r = TakeAbout(TRACE_SWITCH, to);
    r->detail = why;
    r->value = static_cast<uint64_t>(RunningPid) << 32 | RunningThread;
    RunningPid = pid;
    RunningThread = to->ID;
}

void Trace_Yield() {
    LeaveFor(TRACE_WHY_YIELD, RunningPid, RunningThread);
}

void Trace_Sleep(const Thread* t, uint64_t ticks) {
    TraceRecord* r = TakeAbout(TRACE_SLEEP, t);
    r->value = ticks;
    r->value2 = t->WakeUpTick;
    LeaveFor(TRACE_WHY_SLEEP, r->pid, r->thread);
}

void Trace_Wake(const Thread* t) {
    TakeAbout(TRACE_WAKE, t)->value = t->WakeUpTick;
}

void Trace_ThreadStart(const Thread* t, uint64_t entry) {
    Cpu_InterruptsOff guard;
    TraceRecord* r = TakeAbout(TRACE_THREAD_START, t);
    r->value = entry;
    r->detail = RingOf(t->KStackTop != 0);
}

void Trace_ThreadEnd(const PCB* proc, PID id) {
    Cpu_InterruptsOff guard;
    TraceRecord* r = Take(TRACE_THREAD_END);
    r->pid = PidOf(proc);
    r->thread = id;
}

void Trace_Name(const PCB* p) {
    Cpu_InterruptsOff guard;
    for (size_t part = 0; part * TRACE_NAME_BYTES < SCHED_NAME_SIZE; part++) {
        const char* from = p->name + part * TRACE_NAME_BYTES;
        if (part != 0 && from[0] == 0) return;  // a short name takes one record
        TraceRecord* r = Take(TRACE_NAME);
        r->pid = p->pid;
        r->thread = TRACE_NO_ID;
        r->detail = static_cast<uint8_t>(part);
        size_t bytes = SCHED_NAME_SIZE - part * TRACE_NAME_BYTES;
        memcpy(&r->value, from, bytes < TRACE_NAME_BYTES ? bytes : TRACE_NAME_BYTES);
    }
}

void Trace_ProcStart(const PCB* p) {
    Cpu_InterruptsOff guard;
    TraceRecord* r = Take(TRACE_PROC_START);
    r->pid = p->pid;
    r->thread = TRACE_NO_ID;
    r->detail = RingOf(p->P3);
    Trace_Name(p);
}

void Trace_ProcEnd(const PCB* p) {
    Cpu_InterruptsOff guard;
    TraceRecord* r = Take(TRACE_PROC_END);
    r->pid = p->pid;
    r->thread = TRACE_NO_ID;
}

void Trace_Exit(uint64_t code) {
    Take(TRACE_EXIT)->value = code;
    LeaveFor(TRACE_WHY_EXIT, RunningPid, RunningThread);
}

void Trace_Fault(uint64_t vector, uint64_t rip, uint64_t cr2) {
    TraceRecord* r = Take(TRACE_FAULT);
    r->detail = static_cast<uint8_t>(vector);
    r->value = rip;
    r->value2 = cr2;
    LeaveFor(TRACE_WHY_FAULT, RunningPid, RunningThread);
}

void Trace_ModuleStart(uint32_t kind, uint64_t size) {
    Cpu_InterruptsOff guard;
    TraceRecord* r = Take(TRACE_MODULE);
    r->detail = static_cast<uint8_t>(kind);
    r->value = size;
}

void Trace_WorkTick() {
    Take(TRACE_WORK_TICK);
}
#endif
