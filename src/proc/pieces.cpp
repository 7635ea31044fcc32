// Long work in pieces: a process's blocks made and freed a bounded number of pages at a
// time, with a chance for the tick between two pieces.
#include "proc/pieces.h"
#include "cpu.h"
#include "mem/mem.h"
#include "proc/sched.h"

void Sched_LetOthersRun() {
    // A kernel thread's long work (start-up, the program loader) keeps the processor; its
    // ticks are counted.
    if (currThread == nullptr || currThread->KStackTop == 0) {
        Sched_ServiceTicks();
        return;
    }
    Cpu_EnableInterrupts();  // STI: a pending tick is taken right after the call's RET
    Cpu_DisableInterrupts();
}

// The running thread, when it works for p: its block is recorded in it, so that a kill of
// p while the thread is switched out mid-work gives the block back.
static Thread* Sched_WorkerFor(const PCB* p) {
    return currThread != nullptr && currThread->proc == p ? currThread : nullptr;
}

void* Sched_MakeUserBlock(PCB* p, uint64_t bytes, uint64_t start, uint64_t unmapped) {
    void* block = Mem_ReserveUser(bytes, p->pid, p->pid, start);
    if (block == nullptr) return nullptr;
    uint64_t addr = reinterpret_cast<uint64_t>(block);
    Thread* worker = Sched_WorkerFor(p);
    if (worker != nullptr) worker->WorkBlock = addr;
    uint64_t done = unmapped;
    int state;
    while ((state = Mem_FillPiece(addr, p->pid, &done)) == 0) Sched_LetOthersRun();
    if (state < 0) {
        Sched_DropUserBlock(p, addr);
        return nullptr;
    }
    if (worker != nullptr) worker->WorkBlock = 0;
    return block;
}

void Sched_DropUserBlock(PCB* p, uint64_t addr) {
    Thread* worker = Sched_WorkerFor(p);
    if (worker != nullptr) worker->WorkBlock = addr;
    uint64_t done = 0;
    while (!Mem_UnmapPiece(addr, p->pid, &done)) Sched_LetOthersRun();
    Mem_FreeRecord(addr, p->pid, false);
    if (worker != nullptr) worker->WorkBlock = 0;
}
